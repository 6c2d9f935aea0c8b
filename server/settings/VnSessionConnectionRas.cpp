// The dial-up half of a session's import: the auto-dial switches and the default dial-up entry,
// from the registry store (Software\Varnel\AutoDial, current user first, then the machine).
#include "platform/VnLog.h"
#include "server/settings/VnConduvaConnectionManager.h"
#include "server/settings/VnSessionConnection.h"

#include "platform/VnOsVersion.h"
#include "platform/VnRegistry.h"

#include <algorithm>
#include <cerrno>
#include <vector>

namespace {

constexpr const char* kAutoDialKey = "Software\\Varnel\\AutoDial";

// A value's bytes as the registry holds them: a dword little-endian, text with its final NUL.
long ReadValueBytes(VnHive hive, const char* name, std::vector<std::uint8_t>& bytes)
{
    CVnRegistryKey key;
    if (const long opened = key.Open(hive, kAutoDialKey); opened != VN_ERROR_SUCCESS)
        return opened;
    VnRegValue value;
    if (const long read = key.QueryValue(name, value); read != VN_ERROR_SUCCESS)
        return read;
    if (value.type == VN_REG_DWORD) {
        // Lowest byte first, so that GetDWORD adds the bytes back to the same number: 2 becomes 02
        // 00 00 00 and reads as 2 again.
        bytes = {static_cast<std::uint8_t>(value.number), static_cast<std::uint8_t>(value.number >> 8),
                 static_cast<std::uint8_t>(value.number >> 16), static_cast<std::uint8_t>(value.number >> 24)};
    } else if (value.type == VN_REG_SZ || value.type == VN_REG_EXPAND_SZ) {
        bytes.assign(value.text.begin(), value.text.end());
        bytes.push_back(0);
    } else {
        bytes = value.bytes;
    }
    return VN_ERROR_SUCCESS;
}

// The current user's value, else the machine's; the error of the machine's read when both fail.
long ReadAutoDialValue(const char* name, std::vector<std::uint8_t>& bytes)
{
    // A value the user has set hides the machine's even when it is 0; any failure of the first
    // read leads to the second.
    if (ReadValueBytes(VnHive::CurrentUser, name, bytes) == VN_ERROR_SUCCESS)
        return VN_ERROR_SUCCESS;
    return ReadValueBytes(VnHive::LocalMachine, name, bytes);
}

// A switch that can't be read in either hive is logged and counts as 0, so a missing value means
// off and never stops the import.
std::uint32_t ReadSwitch(const char* name, const char* failure)
{
    std::vector<std::uint8_t> bytes;
    if (const long error = ReadAutoDialValue(name, bytes); error != VN_ERROR_SUCCESS) {
        LogMessage(VN_LOG_ERROR_CODE, "CVnSessionConnection::GetRASDefault", failure, static_cast<int>(error));
        return 0;
    }
    return CVnSessionConnection::GetDWORD(bytes.data(), bytes.size());
}

}  // namespace

std::uint32_t CVnSessionConnection::GetDWORD(const std::uint8_t* bytes, std::size_t length)
{
    // An empty registry value can arrive here as a null pointer, because data() of an empty vector
    // may be null; it then counts as 0.
    if (bytes == nullptr) {
        LogMessage(VN_LOG_ERROR, "CVnSessionConnection::GetDWORD", "LPBYTE lpArr == NULL.");
        return 0;
    }
    std::uint32_t value = 0;
    // The shift runs 0, 8, 16, 24 and then 0 again, so a fifth byte is added to the lowest place;
    // without the remainder a shift by 32 would be undefined.
    for (std::size_t i = 0; i < length; ++i)
        value += static_cast<std::uint32_t>(bytes[i]) << ((8 * i) % 32);
    return value;
}

HRESULT CVnSessionConnection::GetRASDefault()
{
    const std::vector<std::string> entries = GetPhonebookEntries();
    // The two switches are added up: EnableAutodial 1 and NoNetAutodial 0 give 1, DialAlways; 1
    // and 1 give 2, DialRequired; a sum of 0 or above 2 gives DialNever.
    const std::uint32_t sum = ReadSwitch("EnableAutodial", "SHGetValue failed (EnableAutodial).") +
                              ReadSwitch("NoNetAutodial", "SHGetValue failed (NotNetAutodial).");
    const char* modeName = sum == 1 ? "DialAlways" : sum == 2 ? "DialRequired" : "DialNever";
    LogMessage("Info about method [%s]. IE Settings [Ras Mode]: %s", "CVnSessionConnection::GetRasDefault", modeName);
    // Set before the returns below, so the dial mode is imported even when there is no phonebook
    // entry or the version can't be read.
    m_WorkData.m_DialMode = sum == 1 ? DialAlways : sum == 2 ? DialRequired : DialNever;

    if (entries.empty()) {
        m_WorkData.m_DefaultConnection.clear();
        return S_OK;
    }
    VnOsVersion version;
    // This return comes before the clearing below, so on failure m_DefaultConnection keeps what it
    // held.
    if (!VnGetOsVersion(version)) {
        LogMessage(VN_LOG_ERROR_CODE, "CVnSessionConnection::GetRASDefault", "GetVersionEx failed.", errno);
        return E_FAIL;
    }
    // One source on every kernel version: the default entry of the registry store.
    m_WorkData.m_DefaultConnection.clear();
    std::string name;
    std::vector<std::uint8_t> bytes;
    if (const long error = ReadAutoDialValue("DefaultInternet", bytes); error != VN_ERROR_SUCCESS) {
        LogMessage(VN_LOG_ERROR_CODE, "CVnSessionConnection::GetRASDefault", "SHGetValue failed (DefaultConnection).",
                   static_cast<int>(error));
    } else {
        // The name ends at the first NUL, or at the end of the bytes when a binary value has none.
        name.assign(bytes.begin(), std::find(bytes.begin(), bytes.end(), std::uint8_t {0}));
    }
    LogMessage("Info about method [%s]. IE Settings [Ras DefaultConnection]: %s, May be you don't have such connection",
               "CVnSessionConnection::GetRasDefault", name.c_str());
    // Only a name found in the phonebook is taken over; otherwise the field stays cleared and the
    // method still returns S_OK.
    if (std::find(entries.begin(), entries.end(), name) != entries.end())
        m_WorkData.m_DefaultConnection = name;
    LogMessage("Info about method [%s]. cdAWorkData structure[RAS settings]: \n %s = %s;\n %s = %d;\n %s = %s;\n %s = %d;\n",
               "CVnSessionConnection::GetRASDefault", "m_UseSystemConnection",
               m_WorkData.m_UseSystemConnection ? "true" : "false", "m_DialMode (DialNever-0,DialRequired-1,DialAlways-2)",
               m_WorkData.m_DialMode, "m_DefaultConnection", m_WorkData.m_DefaultConnection.c_str(), "m_SessionFlags",
               m_WorkData.m_SessionFlags);
    return S_OK;
}
