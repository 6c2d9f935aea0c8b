/*
 * Serves registry-style key and value calls from text hive files on disk. Reads go through
 * LoadHive, which takes the file's bytes afresh and reuses the cached parse when they match.
 * Writes go through EditHive, which locks the folder, parses a fresh copy, runs the caller's edit
 * on it and replaces the file. Location stands between a key and a file: a hive may read from two
 * places but writes to the first of them. An open key holds a hive and a path, no lock or
 * document, so queries look it up again.
 */
#include "platform/VnRegistry.h"

#include "platform/VnFileSystem.h"
#include "platform/VnRegDocument.h"
#include "platform/VnSpecialFolders.h"
#include "platform/VnText.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sys/file.h>
#include <unistd.h>

namespace {

constexpr std::string_view kStoreName = "Varnel/registry.reg";
constexpr std::string_view kClassesPath = "Software\\Classes";
constexpr std::string_view kCurrentConfigPath = "System\\CurrentControlSet\\Hardware Profiles\\Current";

// Where a key of a hive lives: which file hive, below which path.
struct Location {
    VnHive fileHive;
    std::string prefix;
};

// Maps a path within a hive to the path within its file. In HKCR, `.txt` becomes
// `Software\Classes\.txt` and the empty path becomes `Software\Classes`, without a trailing
// separator that would break the normalised form lookups expect.
std::string Prefixed(const Location& location, std::string_view path)
{
    if (location.prefix.empty()) {
        return std::string(path);
    }
    return path.empty() ? location.prefix : location.prefix + "\\" + std::string(path);
}

// The places a read looks, in order: HKCR shows the user's classes over the machine's.
std::vector<Location> ReadLocations(VnHive hive)
{
    switch (hive) {
    case VnHive::ClassesRoot:
        return {{VnHive::CurrentUser, std::string(kClassesPath)}, {VnHive::LocalMachine, std::string(kClassesPath)}};
    case VnHive::CurrentConfig: return {{VnHive::LocalMachine, std::string(kCurrentConfigPath)}};
    default: return {{hive, ""}};
    }
}

// The first read location is also the write target, so the order in ReadLocations decides both
// which value wins and which file is edited. For HKCR that is the user's file.
Location WriteLocation(VnHive hive) { return ReadLocations(hive).front(); }

bool ReadFileBytes(const std::string& path, std::string& bytes)
{
    bytes.clear();
    CVnFileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0) {
        // A file that doesn't exist reads as empty and counts as success, so the first write to a
        // hive can start from nothing. Any other open error is a failure.
        return errno == ENOENT;
    }
    char chunk[65536];
    for (;;) {
        const ssize_t count = ::read(file.Get(), chunk, sizeof chunk);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            // `bytes` may hold part of the file at this point, so callers must not use it after a
            // false return.
            return false;
        }
        if (count == 0) {
            return true;
        }
        bytes.append(chunk, static_cast<std::size_t>(count));
    }
}

// The raw bytes are kept beside the parse because comparing them is how LoadHive tells whether the
// document is still current.
struct CachedHive {
    std::string bytes;
    std::shared_ptr<const CVnRegDocument> document;
};

std::mutex g_cacheMutex;
// Keyed by file path, not by hive, so a changed environment that moves a hive's file gets an entry
// of its own.
std::map<std::string, CachedHive> g_cache;

// The hive file as it is on disk now. The file is read on every call (a change within the
// timestamps' resolution would slip past a stat check) and parsed again only when it changed.
std::shared_ptr<const CVnRegDocument> LoadHive(VnHive fileHive)
{
    const std::string path = CVnRegistry::HiveFilePath(fileHive);
    std::string bytes;
    if (path.empty() || !ReadFileBytes(path, bytes)) {
        bytes.clear();  // no hive file, or an unreadable one: an empty hive
    }
    {
        // The mutex covers the lookup and later the store, but not the parse between them. Two
        // threads may parse the same bytes at once; the later store wins and both results are
        // usable.
        std::lock_guard lock(g_cacheMutex);
        const auto cached = g_cache.find(path);
        if (cached != g_cache.end() && cached->second.bytes == bytes) {
            return cached->second.document;
        }
    }
    auto document = std::make_shared<const CVnRegDocument>(CVnRegDocument::FromBytes(bytes));
    std::lock_guard lock(g_cacheMutex);
    // Callers hold the document through a shared pointer, so replacing the entry here doesn't pull
    // it from under a reader still using the older one.
    g_cache[path] = CachedHive{std::move(bytes), document};
    return document;
}

long ErrorFromErrno(int error)
{
    return (error == EACCES || error == EPERM || error == EROFS) ? VN_ERROR_ACCESS_DENIED : VN_ERROR_WRITE_FAULT;
}

// Runs one edit on the hive file under an exclusive lock on its folder: read, edit, replace.
// The edit returns a status; the file is written only when it succeeds and changed something.
long EditHive(VnHive fileHive, const std::function<long(CVnRegDocument&)>& edit)
{
    const std::string path = CVnRegistry::HiveFilePath(fileHive);
    if (path.empty()) {
        return VN_ERROR_ACCESS_DENIED;
    }
    // The store name has a folder part of its own, so this is the `Varnel` folder and not the base
    // folder above it.
    const std::string folder = path.substr(0, path.rfind('/'));
    // A user hive's folder is created for its owner alone; the machine hive's folder must stay
    // readable by other users.
    const unsigned folderMode = fileHive == VnHive::CurrentUser ? 0700 : 0755;
    if (!VnFolderExists(folder) && !VnCreateFolder(folder, folderMode)) {
        return VN_ERROR_ACCESS_DENIED;
    }
    CVnFileDescriptor folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folderFd.Get() < 0) {
        return ErrorFromErrno(errno);
    }
    // The lock is taken on the folder because the hive file itself is replaced on each write: a
    // lock on the old file would not hold back a process that opens the new one. A wait broken by
    // a signal is started again.
    while (::flock(folderFd.Get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            return ErrorFromErrno(errno);
        }
    }
    std::string original;
    // Unlike LoadHive, an unreadable file stops the edit. Treating it as empty would replace the
    // existing hive with one holding just the new lines.
    if (!ReadFileBytes(path, original)) {
        return ErrorFromErrno(errno);
    }
    CVnRegDocument document = CVnRegDocument::FromBytes(original);
    const long status = edit(document);
    // A failing edit may have changed `document`, but that copy is dropped here and the file stays
    // as it was.
    if (status != VN_ERROR_SUCCESS) {
        return status;
    }
    const std::string updated = document.ToBytes();
    if (updated != original && !VnReplaceFile(path, updated, 0644)) {
        return ErrorFromErrno(errno);
    }
    return VN_ERROR_SUCCESS;  // the lock goes with the folder descriptor
}

bool KeyExists(VnHive hive, std::string_view path)
{
    for (const Location& location : ReadLocations(hive)) {
        if (LoadHive(location.fileHive)->HasKey(location.fileHive, Prefixed(location, path))) {
            return true;
        }
    }
    return false;
}

bool IsValidName(std::string_view name)
{
    // The explicit length 3 keeps the NUL in the searched set; built from the plain literal, the
    // view would end before it. A line break in a name would split the value's line in the file.
    return name.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Joins a key path and a subkey path and tidies the result.
bool JoinKeyPath(std::string_view path, std::string_view sub, std::string& joined)
{
    // An open root has an empty path, which makes the joined text start with `\`; normalising
    // removes it. An empty `sub` gives the key itself.
    return CVnRegDocument::NormaliseKeyPath(std::string(path) + "\\" + std::string(sub), joined);
}

} // namespace

std::string CVnRegistry::HiveFilePath(VnHive hive)
{
    const VnHive fileHive = WriteLocation(hive).fileHive;
    const std::string folder = VnGetSpecialFolder(fileHive == VnHive::LocalMachine ? VnFolder::CommonAppData
                                                                                   : VnFolder::RoamingAppData);
    return folder.empty() ? std::string() : VnJoinPath(folder, kStoreName);
}

bool CVnRegistry::ParseHiveName(std::string_view word, VnHive& hive)
{
    static const std::pair<std::string_view, VnHive> names[] = {
        {"hklm", VnHive::LocalMachine}, {"hkey_local_machine", VnHive::LocalMachine},
        {"hkcu", VnHive::CurrentUser},  {"hkey_current_user", VnHive::CurrentUser},
        {"hkcr", VnHive::ClassesRoot},  {"hkey_classes_root", VnHive::ClassesRoot},
        {"hkcc", VnHive::CurrentConfig}, {"hkey_current_config", VnHive::CurrentConfig},
    };
    const std::string folded = VnFoldCase(word);
    for (const auto& [name, value] : names) {
        if (folded == name) {
            hive = value;
            return true;
        }
    }
    return false;
}

void CVnRegistry::ResetCache()
{
    std::lock_guard lock(g_cacheMutex);
    g_cache.clear();
}

long CVnRegistryKey::Open(VnHive hive, std::string_view path)
{
    // Closing first means a failed Open leaves the key closed, not still naming its former key.
    Close();
    std::string normalised;
    if (!CVnRegDocument::NormaliseKeyPath(path, normalised) || !KeyExists(hive, normalised)) {
        return VN_ERROR_FILE_NOT_FOUND;
    }
    m_open = true;
    m_hive = hive;
    m_path = std::move(normalised);
    return VN_ERROR_SUCCESS;
}

long CVnRegistryKey::OpenSubKey(std::string_view subPath, CVnRegistryKey& subKey) const
{
    if (!m_open) {
        return VN_ERROR_INVALID_PARAMETER;
    }
    // `joined` is built before `subKey` is touched, so a key may be passed as its own `subKey` to
    // step down a level.
    std::string joined;
    if (!JoinKeyPath(m_path, subPath, joined)) {
        return VN_ERROR_FILE_NOT_FOUND;
    }
    return subKey.Open(m_hive, joined);
}

long CVnRegistryKey::Create(VnHive hive, std::string_view path)
{
    Close();
    std::string normalised;
    if (!CVnRegDocument::NormaliseKeyPath(path, normalised)) {
        return VN_ERROR_INVALID_PARAMETER;
    }
    // This check runs without the lock. If another process creates the key in between, CreateKey
    // finds it in the fresh copy and adds nothing. An HKCR key found only in the machine's classes
    // counts as existing, so no user block is made for it here.
    if (!KeyExists(hive, normalised)) {
        const Location location = WriteLocation(hive);
        const long status = EditHive(location.fileHive, [&](CVnRegDocument& document) {
            document.CreateKey(location.fileHive, Prefixed(location, normalised));
            return VN_ERROR_SUCCESS;
        });
        if (status != VN_ERROR_SUCCESS) {
            return status;
        }
    }
    m_open = true;
    m_hive = hive;
    m_path = std::move(normalised);
    return VN_ERROR_SUCCESS;
}

void CVnRegistryKey::Close()
{
    m_open = false;
    m_path.clear();
}

long CVnRegistryKey::QueryValue(std::string_view valueName, VnRegValue& value) const
{
    if (!m_open) {
        return VN_ERROR_INVALID_PARAMETER;
    }
    bool keyFound = false;
    // The search goes on value by value, not key by key. If the user's part of an HKCR key exists
    // but lacks the value, the machine's part is still asked; if both set it, the user's value is
    // returned.
    for (const Location& location : ReadLocations(m_hive)) {
        const auto document = LoadHive(location.fileHive);
        const std::string path = Prefixed(location, m_path);
        if (!document->HasKey(location.fileHive, path)) {
            continue;
        }
        keyFound = true;
        if (std::optional<VnRegValue> found = document->Value(location.fileHive, path, valueName)) {
            value = std::move(*found);
            return VN_ERROR_SUCCESS;
        }
    }
    (void)keyFound;  // a missing key and a missing value answer alike
    return VN_ERROR_FILE_NOT_FOUND;
}

long CVnRegistryKey::QueryString(std::string_view valueName, std::string& text, std::size_t bufferBytes) const
{
    // Cleared up front so that every failure below leaves the caller with an empty text.
    text.clear();
    VnRegValue value;
    if (const long status = QueryValue(valueName, value); status != VN_ERROR_SUCCESS) {
        return status;
    }
    std::string result;
    if (value.type == VN_REG_SZ || value.type == VN_REG_EXPAND_SZ) {
        result = std::move(value.text);
    } else if (value.type == VN_REG_DWORD && (value.bytes.empty() || value.bytes.size() == 4)) {
        // A dword with raw bytes is accepted only when there are four of them. Another length
        // answers VN_ERROR_UNSUPPORTED_TYPE here, where QueryDword answers VN_ERROR_INVALID_DATA.
        result = std::to_string(value.number);
    } else {
        return VN_ERROR_UNSUPPORTED_TYPE;
    }
    // The added 1 is the terminating NUL. The text `abcd` needs 5 bytes, so a size of 4 answers
    // VN_ERROR_MORE_DATA and 5 succeeds. Sizes count UTF-8 bytes, not characters.
    if (bufferBytes != 0 && result.size() + 1 > bufferBytes) {
        return VN_ERROR_MORE_DATA;
    }
    text = std::move(result);
    return VN_ERROR_SUCCESS;
}

long CVnRegistryKey::QueryDword(std::string_view valueName, std::uint32_t& number) const
{
    VnRegValue value;
    if (const long status = QueryValue(valueName, value); status != VN_ERROR_SUCCESS) {
        return status;
    }
    if (value.type != VN_REG_DWORD) {
        return VN_ERROR_UNSUPPORTED_TYPE;
    }
    if (!value.bytes.empty() && value.bytes.size() != 4) {
        return VN_ERROR_INVALID_DATA;
    }
    number = value.number;
    return VN_ERROR_SUCCESS;
}

namespace {

// Names from every read location, the first spelling of each name kept.
long EnumerateMerged(bool open, VnHive hive, const std::string& path, std::uint32_t index, std::string& name,
                     bool subKeys)
{
    if (!open) {
        return VN_ERROR_INVALID_PARAMETER;
    }
    // The list is rebuilt on every call, so an index holds only while the files stay unchanged.
    // After the name at index 0 is deleted, the one that was at 1 answers to 0, and a loop that
    // deletes while counting up skips names.
    std::vector<std::string> names;
    std::vector<std::string> folded;
    for (const Location& location : ReadLocations(hive)) {
        const auto document = LoadHive(location.fileHive);
        const std::string prefixed = Prefixed(location, path);
        const std::vector<std::string> found = subKeys ? document->SubKeyNames(location.fileHive, prefixed)
                                                       : document->ValueNames(location.fileHive, prefixed);
        for (const std::string& each : found) {
            std::string key = VnFoldCase(each);
            // User names are collected before machine names, so for HKCR a name present in both
            // appears once, in the user's spelling and position.
            if (std::find(folded.begin(), folded.end(), key) == folded.end()) {
                folded.push_back(std::move(key));
                names.push_back(each);
            }
        }
    }
    if (index >= names.size()) {
        return VN_ERROR_NO_MORE_ITEMS;
    }
    name = names[index];
    return VN_ERROR_SUCCESS;
}

} // namespace

long CVnRegistryKey::EnumKey(std::uint32_t index, std::string& name) const
{
    return EnumerateMerged(m_open, m_hive, m_path, index, name, true);
}

long CVnRegistryKey::EnumValue(std::uint32_t index, std::string& name) const
{
    return EnumerateMerged(m_open, m_hive, m_path, index, name, false);
}

namespace {

long WriteValue(bool open, VnHive hive, const std::string& path, const VnRegValue& value)
{
    if (!open || !IsValidName(value.name)) {
        return VN_ERROR_INVALID_PARAMETER;
    }
    const Location location = WriteLocation(hive);
    // The edit sees the document read under the lock, so the existence check and the write act on
    // the same contents.
    return EditHive(location.fileHive, [&](CVnRegDocument& document) {
        const std::string prefixed = Prefixed(location, path);
        // A key deleted since it was opened gets no values; HKCR keys may live only in HKLM so far.
        if (!document.HasKey(location.fileHive, prefixed) && !KeyExists(hive, path)) {
            return VN_ERROR_FILE_NOT_FOUND;
        }
        // For an HKCR key found only in the machine's classes, this adds the key to the user's
        // file. The machine's value stays as it is and is hidden from later reads by the user's.
        document.SetValue(location.fileHive, prefixed, value);
        return VN_ERROR_SUCCESS;
    });
}

} // namespace

long CVnRegistryKey::SetString(std::string_view valueName, std::string_view text)
{
    VnRegValue value;
    value.name = std::string(valueName);
    value.type = VN_REG_SZ;
    value.text = std::string(text);
    return WriteValue(m_open, m_hive, m_path, value);
}

long CVnRegistryKey::SetDword(std::string_view valueName, std::uint32_t number)
{
    VnRegValue value;
    value.name = std::string(valueName);
    value.type = VN_REG_DWORD;
    value.number = number;
    return WriteValue(m_open, m_hive, m_path, value);
}

long CVnRegistryKey::DeleteValue(std::string_view valueName)
{
    if (!m_open) {
        return VN_ERROR_INVALID_PARAMETER;
    }
    const Location location = WriteLocation(m_hive);
    // Only the write location is edited. An HKCR value set just in the machine's classes answers
    // VN_ERROR_FILE_NOT_FOUND, and one set in both shows the machine's value again after the
    // user's is deleted.
    return EditHive(location.fileHive, [&](CVnRegDocument& document) {
        return document.DeleteValue(location.fileHive, Prefixed(location, m_path), valueName) ? VN_ERROR_SUCCESS
                                                                                             : VN_ERROR_FILE_NOT_FOUND;
    });
}

long CVnRegistryKey::DeleteSubKey(std::string_view subPath)
{
    std::string joined;
    std::string sub;
    // `sub` is normalised and tested by itself before joining, because a path such as `\` tidies
    // to nothing and the join would then name this key, deleting it with its whole tree.
    if (!m_open || !CVnRegDocument::NormaliseKeyPath(subPath, sub) || sub.empty() || !JoinKeyPath(m_path, sub, joined)) {
        return VN_ERROR_INVALID_PARAMETER;
    }
    const Location location = WriteLocation(m_hive);
    return EditHive(location.fileHive, [&](CVnRegDocument& document) {
        // As with values, an HKCR subtree is removed from the user's file alone, so a copy in the
        // machine's classes remains visible.
        return document.DeleteKeyTree(location.fileHive, Prefixed(location, joined)) ? VN_ERROR_SUCCESS
                                                                                    : VN_ERROR_FILE_NOT_FOUND;
    });
}
