/*
 * Reads and writes one text value, in the INI file or the registry as the item's root says. An
 * invalid root makes both calls return 0. Reading starts from the default, so GetValue gives a
 * defined text after a failure too.
 */
#include "beacon/VnProfileStrBase.h"

#include "platform/VnFileSystem.h"
#include "platform/VnProfile.h"
#include "platform/VnRegistry.h"

namespace {

// Registry texts are read into a buffer of this many bytes, the terminator included.
constexpr std::size_t kValueBuffer = 256;

// `hive` is set only when the result is true.
bool RegistryHive(int root, VnHive& hive)
{
    if (root == CVnProfileItem::RootHKLM)
        hive = VnHive::LocalMachine;
    else if (root == CVnProfileItem::RootHKCU)
        hive = VnHive::CurrentUser;
    else
        return false;
    return true;
}

} // namespace

// value_ copies default_, not the parameter, which has already been moved from; this relies on
// default_ being declared before value_.
CVnProfileStrBase::CVnProfileStrBase(const std::string& path, std::string defaultText, std::string context)
    : CVnProfileItem(path, std::move(context)), default_(std::move(defaultText)), value_(default_)
{
}

int CVnProfileStrBase::ReadProfileValue()
{
    // Drops the text of an earlier read or SetValue, so that a failure cannot leave it behind.
    value_ = default_;
    if (GetRoot() == RootINI) {
        const std::string file = ProfileFilePath();
        if (file.empty())
            return 0;
        value_ = VnGetProfileString(GetKeyPath(), GetValueName(), default_, file);
        // An empty text gives 0 as well, so for this root 0 does not prove a failure.
        return static_cast<int>(value_.size());
    }
    VnHive hive;
    if (!RegistryHive(GetRoot(), hive))
        return 0;
    CVnRegistryKey key;
    std::string text;
    if (key.Open(hive, RegistryKeyPath()) != VN_ERROR_SUCCESS ||
        key.QueryString(GetValueName(), text, kValueBuffer) != VN_ERROR_SUCCESS)
        return 0;
    value_ = std::move(text);
    return 1;
}

int CVnProfileStrBase::WriteProfileValue()
{
    if (GetRoot() == RootINI) {
        const std::string file = ProfileFilePath();
        if (file.empty())
            return 0;
        // The folder must exist before the file can be written; a failure here shows up in the
        // write's result.
        VnCreateFolder(file.substr(0, file.rfind('/')));
        return VnWritePrivateProfileString(GetKeyPath().c_str(), GetValueName().c_str(), value_.c_str(),
                                           file.c_str())
                   ? 1
                   : 0;
    }
    VnHive hive;
    if (!RegistryHive(GetRoot(), hive))
        return 0;
    CVnRegistryKey key;
    if (key.Create(hive, RegistryKeyPath()) != VN_ERROR_SUCCESS)
        return 0;
    return key.SetString(GetValueName(), value_) == VN_ERROR_SUCCESS ? 1 : 0;
}
