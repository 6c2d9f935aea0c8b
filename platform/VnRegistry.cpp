#include "platform/VnRegistry.h"

std::string CVnRegistry::HiveFilePath(VnHive) { return {}; }
bool CVnRegistry::ParseHiveName(std::string_view, VnHive&) { return false; }
void CVnRegistry::ResetCache() {}
long CVnRegistryKey::Open(VnHive, std::string_view) { return VN_ERROR_FILE_NOT_FOUND; }
long CVnRegistryKey::OpenSubKey(std::string_view, CVnRegistryKey&) const { return VN_ERROR_FILE_NOT_FOUND; }
long CVnRegistryKey::Create(VnHive, std::string_view) { return VN_ERROR_ACCESS_DENIED; }
void CVnRegistryKey::Close() { m_open = false; }
long CVnRegistryKey::QueryString(std::string_view, std::string&, std::size_t) const { return VN_ERROR_FILE_NOT_FOUND; }
long CVnRegistryKey::QueryDword(std::string_view, std::uint32_t&) const { return VN_ERROR_FILE_NOT_FOUND; }
long CVnRegistryKey::QueryValue(std::string_view, VnRegValue&) const { return VN_ERROR_FILE_NOT_FOUND; }
long CVnRegistryKey::EnumKey(std::uint32_t, std::string&) const { return VN_ERROR_NO_MORE_ITEMS; }
long CVnRegistryKey::EnumValue(std::uint32_t, std::string&) const { return VN_ERROR_NO_MORE_ITEMS; }
long CVnRegistryKey::SetString(std::string_view, std::string_view) { return VN_ERROR_ACCESS_DENIED; }
long CVnRegistryKey::SetDword(std::string_view, std::uint32_t) { return VN_ERROR_ACCESS_DENIED; }
long CVnRegistryKey::DeleteValue(std::string_view) { return VN_ERROR_FILE_NOT_FOUND; }
long CVnRegistryKey::DeleteSubKey(std::string_view) { return VN_ERROR_FILE_NOT_FOUND; }
