/*
 * Decides whether an entry concerns this machine, in two separate condition languages.
 * IsApplicableCondition reads a flat text of tokens parted by semicolons, looks up the path each
 * one names and checks files, folders or values against it. EvaluateCondition walks a tree of XML
 * elements, calling itself for the logical ones and ending at tests of the system version, a
 * product's file version or a registry value. The text form answers 1 or 0 and passes over tokens
 * it doesn't know, while the XML form throws on an unknown element.
 */
#include "beacon/VnConditions.h"

#include "beacon/VnExeVersion.h"
#include "beacon/VnProfileString.h"
#include "beacon/VnRegistryString.h"
#include "beacon/VnVersion.h"
#include "beacon/xml/VnXmlException.h"
#include "beacon/xml/VnXmlNodeList.h"
#include "platform/VnFileSystem.h"
#include "platform/VnOsVersion.h"
#include "platform/VnRegistry.h"
#include "platform/VnText.h"

#include <array>
#include <cctype>
#include <vector>

namespace {

// An Installiert text of this length or shorter holds no condition.
constexpr std::size_t kShortestCondition = 6;

// Keeps empty parts, so n separators give n + 1 parts: "a;;b" becomes "a", "" and "b", and an
// empty text gives one empty part.
std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, start)) {
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    parts.push_back(text.substr(start));
    return parts;
}

bool IsMarker(char c)
{
    return c == '-' || c == '/' || c == '_';
}

char Upper(char c)
{
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// A token that names a compared text: "/S<text>".
bool IsCompareToken(const std::string& token)
{
    // The size check admits a bare "/S", which compares with the empty text.
    return token.size() >= 2 && IsMarker(token[0]) && Upper(token[1]) == 'S';
}

// The file's version must not lie above `highest` nor below `lowest` (either may be empty).
bool VersionWithin(const std::string& path, const std::string& highest, const std::string& lowest)
{
    // A bound for which CompareFileVersion yields no difference doesn't fail the file; only a
    // difference on the wrong side does.
    if (!highest.empty()) {
        const auto difference = CompareFileVersion(path, highest);
        if (difference && *difference < 0)
            return false;
    }
    if (!lowest.empty()) {
        const auto difference = CompareFileVersion(path, lowest);
        if (difference && *difference > 0)
            return false;
    }
    return true;
}

// The fallback when a token's value can't be read: does its path name an existing key?
int KeyExists(const std::string& path)
{
    VnHive hive = VnHive::LocalMachine;
    std::string keyPath = path;
    // The word before the first backslash is cut off and picks the hive; "HKLM\Software\X" matches
    // none of the three names below and so opens Software\X in the default, LocalMachine.
    if (const std::size_t slash = path.find('\\'); slash != std::string::npos) {
        const std::string word = path.substr(0, slash);
        keyPath = path.substr(slash + 1);
        if (VnEqualNoCase(word, "HKCU"))
            hive = VnHive::CurrentUser;
        else if (VnEqualNoCase(word, "HKCC"))
            hive = VnHive::CurrentConfig;
        else if (VnEqualNoCase(word, "HKCR"))
            hive = VnHive::ClassesRoot;
    }
    CVnRegistryKey key;
    return key.Open(hive, keyPath) == VN_ERROR_SUCCESS ? 1 : 0;
}

// Both ends belong to the range.
bool InRange(const VnVersionParts& current, const std::string& from, const std::string& to)
{
    return CompareVersionParts(ParseVersionText(from), current) <= 0 &&
           CompareVersionParts(current, ParseVersionText(to)) <= 0;
}

bool EvaluateOsVersion(const CVnXmlNode& element)
{
    const std::string current = CurrentOsVersionText();
    // An unknown system version counts as a match, unlike a missing registry value in the product
    // and regEntry tests, which counts as none.
    if (current.empty())
        return true;
    const std::string version = element.GetAttributeText("version", "");
    // An exact version takes precedence; from and to are then not looked at.
    if (!version.empty())
        return CompareVersionText(MapOsVersionName(version), current) == 0;
    return InRange(ParseVersionText(current), MapOsVersionName(element.GetAttributeText("from", "")),
                   MapOsVersionName(element.GetAttributeText("to", "")));
}

bool EvaluateProduct(const CVnXmlNode& element)
{
    const std::string regKey = element.GetAttributeText("regKey", "");
    if (regKey.empty())
        return false;
    const std::string installed = ReadRegistryString(regKey, "");
    if (installed.empty())
        return false;
    const std::string append = element.GetAttributeText("append", "");
    // The registry value is either the file itself or, with an append text, the folder that the
    // file is found under.
    const std::string path = append.empty() ? installed : VnJoinPath(installed, append);
    const std::string fileVersion = CExeVersion(path).GetText();
    const std::string version = element.GetAttributeText("version", "");
    if (!version.empty())
        return CompareVersionText(version, fileVersion) == 0;
    return InRange(ParseVersionText(fileVersion), element.GetAttributeText("from", ""),
                   element.GetAttributeText("to", ""));
}

bool EvaluateRegEntry(const CVnXmlNode& element)
{
    const std::string regKey = element.GetAttributeText("regKey", "");
    if (regKey.empty())
        return false;
    const std::string stored = ReadRegistryString(regKey, "");
    if (stored.empty())
        return false;
    const std::string value = element.GetAttributeText("value", "");
    // The comparison is exact, including case, and an empty expected value never matches.
    return !value.empty() && stored == value;
}

} // namespace

std::string CurrentOsVersionText()
{
    return VnGetOsVersionText();
}

int IsApplicableCondition(const std::string& installiert)
{
    if (installiert.size() <= kShortestCondition)
        return 1;
    // Markers are read without regard to case; paths keep theirs, file names on this platform
    // depend on it.
    const std::vector<std::string> tokens = Split(installiert, ';');
    int result = 1;
    // The first empty token ends the condition: a closing semicolon does no harm, but whatever
    // follows ";;" is not read.
    for (std::size_t i = 0; i < tokens.size() && !tokens[i].empty(); ++i) {
        const bool negated = tokens[i][0] == '!';
        const std::string token = negated ? tokens[i].substr(1) : tokens[i];
        if (token.size() < 2 || !IsMarker(token[0]))
            continue;
        const char kind = Upper(token[1]);
        // Skipped tokens leave the result as it was. That includes an S token that doesn't
        // directly follow an R token.
        if (kind != 'F' && kind != 'D' && kind != 'R')
            continue;
        std::vector<std::string> parts = Split(token.substr(2), '#');
        // Makes parts[1] to parts[3] exist, so that left out fields read as empty, which means no
        // bound or no subpath.
        parts.resize(std::max<std::size_t>(parts.size(), 4));

        CVnProfileString value(parts[0], "");
        value.SetAbsolute();
        if (value.ReadProfileValue() <= 0) {
            // The path names a key instead: its existence decides, whatever came before.
            result = KeyExists(parts[0]);
            continue;
        }
        const std::string& v = value.GetValue();
        bool ok = false;
        // Fields of an F token: path, highest version, lowest version.
        if (kind == 'F') {
            ok = VnFileExists(v) && VersionWithin(v, parts[1], parts[2]);
        } else if (kind == 'D') {
            // Fields of a D token: path, an optional name below that folder, highest version,
            // lowest version. The bounds apply to the named item, not to the folder.
            ok = VnFolderExists(v);
            if (ok && !parts[1].empty()) {
                const std::string path = v + "\\" + parts[1];
                ok = VnPathExists(path) && VersionWithin(path, parts[2], parts[3]);
            }
        } else {
            // An R token needs the S token right after it for the text to compare with; without
            // one it has no effect on the result.
            if (i + 1 >= tokens.size() || !IsCompareToken(tokens[i + 1]))
                continue;
            ++i;
            ok = VnEqualNoCase(v, tokens[i].substr(2));
        }
        // With '!' a token fails when its check holds: "!/F..." naming an existing file within its
        // bounds gives 0. The loop still goes on, because a later token decided by KeyExists can
        // set the result anew.
        if (!(negated ? !ok : ok))
            result = 0;
    }
    return result;
}

bool EvaluateCondition(const CVnXmlNode& element)
{
    const std::string name = element.GetNodeName();
    if (name == "true")
        return true;
    if (name == "false")
        return false;
    if (name == "if") {
        // Only the first child element is evaluated, here and for "not"; further ones are ignored.
        const CVnXmlNode first = element.SelectSingle("*");
        RaiseXmlError(first.IsEmpty(), E_FAIL, "unknown node type:");
        return EvaluateCondition(first);
    }
    if (name == "not") {
        const CVnXmlNode first = element.SelectSingle("*");
        RaiseXmlError(first.IsEmpty(), E_FAIL, "element 'not' must at least contain one child");
        return !EvaluateCondition(first);
    }
    if (name == "and" || name == "or" || name == "xor") {
        CVnXmlNodeList children = element.SelectAll("*");
        int trueCount = 0;
        while (children.NextNode()) {
            const bool value = EvaluateCondition(children.CurrentNode());
            // Stops at the first deciding child, so later children are not evaluated and an
            // unknown element among them doesn't throw.
            if (name == "and" && !value)
                return false;
            if (name == "or" && value)
                return true;
            trueCount += value ? 1 : 0;
        }
        // True for an odd number of true children: one or three give true, two give false.
        if (name == "xor")
            return trueCount % 2 == 1;
        // Reached when no child decided early: "and" is then true and "or" false, also when there
        // are no children.
        return name == "and";
    }
    if (name == "osversion")
        return EvaluateOsVersion(element);
    if (name == "product")
        return EvaluateProduct(element);
    if (name == "regEntry")
        return EvaluateRegEntry(element);
    RaiseXmlError(true, E_FAIL, "unknown node type:");
    return false;
}
