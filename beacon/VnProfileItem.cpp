/*
 * Splits a backslash path into root, key path and value name, and derives the registry key or the
 * INI file that holds the value. Nothing is read or written here.
 */
#include "beacon/VnProfileItem.h"

#include "platform/VnFileSystem.h"
#include "platform/VnSpecialFolders.h"
#include "platform/VnText.h"

CVnProfileItem::CVnProfileItem(const std::string& path, std::string context) : context_(std::move(context))
{
    const std::size_t first = path.find('\\');
    const std::string rootWord = first == std::string::npos ? path : path.substr(0, first);
    const std::string rest = first == std::string::npos ? std::string() : path.substr(first + 1);
    // An empty root word, as in "\Key\Value", means HKCU.
    if (rootWord.empty() || VnEqualNoCase(rootWord, "HKCU"))
        root_ = RootHKCU;
    else if (VnEqualNoCase(rootWord, "HKLM"))
        root_ = RootHKLM;
    else if (VnEqualNoCase(rootWord, "INI"))
        root_ = RootINI;
    else
        root_ = RootInvalid;

    // "HKLM\A\B\Wert" leaves "A\B\Wert" here, so the key path is "A\B" and the value name "Wert".
    // Without a second backslash the key path stays empty.
    const std::size_t last = rest.rfind('\\');
    valueName_ = last == std::string::npos ? rest : rest.substr(last + 1);
    keyPath_ = last == std::string::npos ? std::string() : rest.substr(0, last);
}

std::string CVnProfileItem::RegistryKeyPath() const
{
    if (absolute_)
        return keyPath_;
    return "Software\\Varnel\\" + context_ + "\\" + keyPath_;
}

std::string CVnProfileItem::ProfileFilePath()
{
    const std::string roaming = VnGetSpecialFolder(VnFolder::RoamingAppData);
    return roaming.empty() ? std::string() : VnJoinPath(roaming, "Varnel/vnbeacon.ini");
}
