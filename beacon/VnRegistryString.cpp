/*
 * Reads one registry text in three steps: the hive prefixes are stripped and choose the hive, the
 * rest is split into key and value name, and the text found is mapped to "0" or "1" if it is a
 * truth word.
 */
#include "beacon/VnRegistryString.h"

#include "platform/VnRegistry.h"
#include "platform/VnText.h"

namespace {

// Value texts are read into a buffer of this many bytes, the terminator included.
constexpr std::size_t kValueBuffer = 260;

bool RemoveAll(std::string& text, const std::string& part)
{
    bool found = false;
    // The search resumes at the place of the removal, where the following text has moved up, so
    // "HKCU\HKCU\A" loses both prefixes.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) {
        text.erase(at, part.size());
        found = true;
    }
    return found;
}

std::string NormaliseTruthWord(const std::string& text)
{
    for (const char* word : {"false", "nein", "falsch"})
        if (VnEqualNoCase(text, word))
            return "0";
    for (const char* word : {"true", "ja", "wahr"})
        if (VnEqualNoCase(text, word))
            return "1";
    return text;
}

} // namespace

std::string ReadRegistryString(const std::string& path, const std::string& defaultText)
{
    std::string rest = path;
    VnHive hive = VnHive::CurrentUser;
    RemoveAll(rest, "HKCU\\");
    // The order of these tests decides: with both HKLM and HKCR in the path, HKCR wins.
    if (RemoveAll(rest, "HKLM\\"))
        hive = VnHive::LocalMachine;
    if (RemoveAll(rest, "HKCR\\"))
        hive = VnHive::ClassesRoot;

    std::string keyPath = rest;
    std::string valueName;
    // Without a backslash the whole text is the key and the value name stays empty, as for
    // "(Standard)".
    if (const std::size_t slash = rest.rfind('\\'); slash != std::string::npos) {
        keyPath = rest.substr(0, slash);
        valueName = rest.substr(slash + 1);
        if (valueName == "(Standard)")
            valueName.clear();
    }

    CVnRegistryKey key;
    std::string value;
    if (key.Open(hive, keyPath) != VN_ERROR_SUCCESS ||
        key.QueryString(valueName, value, kValueBuffer) != VN_ERROR_SUCCESS)
        return defaultText;
    // Only a text that was read is mapped; a default such as "ja" is returned unchanged.
    return NormaliseTruthWord(value);
}
