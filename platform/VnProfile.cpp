#include "platform/VnProfile.h"

std::uint32_t VnGetPrivateProfileString(const char*, const char*, const char*, char* buffer, std::uint32_t size, const char*)
{
    if (size > 0) buffer[0] = 0;
    return 0;
}
std::uint32_t VnGetPrivateProfileInt(const char*, const char*, std::int32_t d, const char*) { return static_cast<std::uint32_t>(d); }
bool VnWritePrivateProfileString(const char*, const char*, const char*, const char*) { return false; }
std::string VnGetProfileString(std::string_view, std::string_view, std::string_view d, std::string_view) { return std::string(d); }
std::vector<std::string> VnGetProfileSectionNames(std::string_view) { return {}; }
std::vector<std::string> VnGetProfileKeyNames(std::string_view, std::string_view) { return {}; }
