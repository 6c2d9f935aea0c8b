// The registry store: `.reg`-format text files standing in for the machine and user hives.
//
// HKLM lives in "<first entry of $XDG_CONFIG_DIRS or /etc/xdg>/Varnel/registry.reg", HKCU in
// "<$XDG_CONFIG_HOME or ~/.config>/Varnel/registry.reg". HKCR is the merged view of
// HKCU\Software\Classes over HKLM\Software\Classes (writes go to the user's part); HKCC is
// HKLM\System\CurrentControlSet\Hardware Profiles\Current. Key paths use `\`, compare without
// regard to case and may carry leading, trailing or doubled separators. Every read checks whether
// the file changed on disk, so another process's writes are seen; every write re-reads the file
// under a lock, edits only the lines it concerns and renames a temporary file into place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Win32-style status numbers returned by the store.
inline constexpr long VN_ERROR_SUCCESS = 0;
inline constexpr long VN_ERROR_FILE_NOT_FOUND = 2;      // key or value missing
inline constexpr long VN_ERROR_ACCESS_DENIED = 5;       // the hive file or its folder can't be written
inline constexpr long VN_ERROR_INVALID_DATA = 13;       // the value's data doesn't fit its type
inline constexpr long VN_ERROR_WRITE_FAULT = 29;        // writing the hive file failed otherwise
inline constexpr long VN_ERROR_INVALID_PARAMETER = 87;  // closed key, bad name (line breaks, empty key)
inline constexpr long VN_ERROR_MORE_DATA = 234;         // the value does not fit the caller's buffer
inline constexpr long VN_ERROR_NO_MORE_ITEMS = 259;     // enumeration index past the end
inline constexpr long VN_ERROR_UNSUPPORTED_TYPE = 1630; // e.g. a binary value read as a number

enum class VnHive { LocalMachine, CurrentUser, ClassesRoot, CurrentConfig };

// Value types, numbered as the registry numbers them.
inline constexpr std::uint32_t VN_REG_NONE = 0;
inline constexpr std::uint32_t VN_REG_SZ = 1;
inline constexpr std::uint32_t VN_REG_EXPAND_SZ = 2;
inline constexpr std::uint32_t VN_REG_BINARY = 3;
inline constexpr std::uint32_t VN_REG_DWORD = 4;
inline constexpr std::uint32_t VN_REG_MULTI_SZ = 7;
inline constexpr std::uint32_t VN_REG_QWORD = 11;

// One value as stored: text for string types (UTF-8), the number for dwords, raw bytes otherwise.
struct VnRegValue {
    std::string name;  // "" is the default value (`@`)
    std::uint32_t type = VN_REG_NONE;
    std::string text;
    std::uint32_t number = 0;
    std::vector<std::uint8_t> bytes;
};

class CVnRegistry {
public:
    // The file that holds a hive ("" when no folder can be found). HKCR and HKCC name the file of
    // the hive they map to (HKCR: the user's file).
    static std::string HiveFilePath(VnHive hive);

    // Reads "HKLM", "HKEY_LOCAL_MACHINE", "HKCU", "HKEY_CURRENT_USER", "HKCR", "HKEY_CLASSES_ROOT",
    // "HKCC", "HKEY_CURRENT_CONFIG" (any case). False for any other word.
    static bool ParseHiveName(std::string_view word, VnHive& hive);

    // Forgets every cached hive file (tests that swap the environment call it).
    static void ResetCache();
};

// An open key. Copyable: a copy names the same key. The key is checked at Open time; a key
// deleted later makes queries answer VN_ERROR_FILE_NOT_FOUND.
class CVnRegistryKey {
public:
    CVnRegistryKey() = default;

    // Opens an existing key: VN_ERROR_SUCCESS or VN_ERROR_FILE_NOT_FOUND. An empty path opens the
    // hive's root, which always exists.
    long Open(VnHive hive, std::string_view path);
    // Opens a subkey of this key.
    long OpenSubKey(std::string_view subPath, CVnRegistryKey& subKey) const;
    // Opens the key, creating it and every missing level first.
    long Create(VnHive hive, std::string_view path);
    void Close();

    bool IsOpen() const { return m_open; }
    VnHive Hive() const { return m_hive; }
    const std::string& Path() const { return m_path; }  // normalised: no leading/trailing `\`

    // String types give their text; a dword gives its decimal text. With a buffer size (in bytes,
    // the terminating NUL included, as the Windows call counts), a longer text answers
    // VN_ERROR_MORE_DATA and leaves `text` empty; 0 means no limit.
    long QueryString(std::string_view valueName, std::string& text, std::size_t bufferBytes = 0) const;
    // A dword gives its number; any other type VN_ERROR_UNSUPPORTED_TYPE.
    long QueryDword(std::string_view valueName, std::uint32_t& number) const;
    long QueryValue(std::string_view valueName, VnRegValue& value) const;

    // Subkey and value names by index, in the file's order (first appearance).
    long EnumKey(std::uint32_t index, std::string& name) const;
    long EnumValue(std::uint32_t index, std::string& name) const;

    long SetString(std::string_view valueName, std::string_view text);
    long SetDword(std::string_view valueName, std::uint32_t number);
    long DeleteValue(std::string_view valueName);
    // Deletes a subkey of this key with everything below it (`subPath` may be nested).
    long DeleteSubKey(std::string_view subPath);

private:
    bool m_open = false;
    VnHive m_hive = VnHive::CurrentUser;
    std::string m_path;
};
