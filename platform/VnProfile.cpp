#include "platform/VnProfile.h"

#include "platform/VnFileSystem.h"
#include "platform/VnIniDocument.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

enum class ReadResult { Ok, Missing, Failed };

// What tells one state of a file from another without reading it.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified = 0;  // ns
    std::int64_t changed = 0;   // ns

    bool operator==(const FileIdentity&) const = default;
};

std::int64_t Nanoseconds(const timespec& time)
{
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

FileIdentity IdentityOf(const struct stat& info)
{
    return {info.st_dev, info.st_ino, info.st_size, Nanoseconds(info.st_mtim), Nanoseconds(info.st_ctim)};
}

// The clock the kernel stamps file changes with. A file whose change time lies before this moment
// gets a later change time with any further change; one changed within the current tick may be
// changed again with the very same times.
std::int64_t FileClockNow()
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return Nanoseconds(now);
}

ReadResult ReadAll(int fd, std::string& bytes)
{
    bytes.clear();
    char chunk[65536];
    for (;;) {
        const ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ReadResult::Failed;
        }
        if (count == 0) {
            return ReadResult::Ok;
        }
        bytes.append(chunk, static_cast<std::size_t>(count));
    }
}

struct CachedDocument {
    FileIdentity identity;
    bool settled = false;  // the identity alone shows any later change
    std::string bytes;
    std::shared_ptr<const CVnIniDocument> document;
    std::uint64_t lastUse = 0;
};

constexpr std::size_t kCachedFiles = 16;
std::mutex g_cacheMutex;
std::map<std::string, CachedDocument> g_cache;  // by native path
std::uint64_t g_useCount = 0;

// The cached document of `path` when it still shows the file in the state `identity`; an
// unsettled entry is checked against `bytes` (read by the caller) and settles when that state
// is old enough.
std::shared_ptr<const CVnIniDocument> CachedFor(const std::string& path, const FileIdentity& identity,
                                                const std::string* bytes, std::int64_t readStart,
                                                std::string* cachedBytes = nullptr)
{
    std::lock_guard lock(g_cacheMutex);
    const auto found = g_cache.find(path);
    if (found == g_cache.end() || !(found->second.identity == identity)) {
        return nullptr;
    }
    CachedDocument& cached = found->second;
    if (!cached.settled) {
        if (!bytes || *bytes != cached.bytes) {
            return nullptr;
        }
        cached.settled = identity.changed < readStart;
    }
    cached.lastUse = ++g_useCount;
    if (cachedBytes) {
        *cachedBytes = cached.bytes;
    }
    return cached.document;
}

void Remember(const std::string& path, const FileIdentity& identity, std::int64_t readStart, std::string bytes,
              std::shared_ptr<const CVnIniDocument> document)
{
    std::lock_guard lock(g_cacheMutex);
    if (g_cache.size() >= kCachedFiles && g_cache.find(path) == g_cache.end()) {
        const auto oldest = std::min_element(g_cache.begin(), g_cache.end(), [](const auto& a, const auto& b) {
            return a.second.lastUse < b.second.lastUse;
        });
        g_cache.erase(oldest);
    }
    g_cache[path] = CachedDocument{identity, identity.changed < readStart, std::move(bytes), std::move(document),
                                   ++g_useCount};
}

void Forget(const std::string& path)
{
    std::lock_guard lock(g_cacheMutex);
    g_cache.erase(path);
}

struct LoadedFile {
    ReadResult result = ReadResult::Failed;
    std::shared_ptr<const CVnIniDocument> document;  // set when result is Ok
    std::string bytes;                               // the file's bytes, when asked for
};

// The file as it is now, parsed; from the cache while the file stays unchanged.
LoadedFile LoadFromDisk(const std::string& native, bool wantBytes)
{
    LoadedFile loaded;
    if (native.empty()) {
        loaded.result = ReadResult::Missing;
        return loaded;
    }
    const std::int64_t readStart = FileClockNow();
    struct stat info {};
    // One stat answers the common case, a file that has not changed since it was read.
    if (::stat(native.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        if (auto cached = CachedFor(native, IdentityOf(info), nullptr, readStart, wantBytes ? &loaded.bytes : nullptr)) {
            loaded.result = ReadResult::Ok;
            loaded.document = std::move(cached);
            return loaded;
        }
    }
    CVnFileDescriptor file(::open(native.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0) {
        loaded.result = errno == ENOENT ? ReadResult::Missing : ReadResult::Failed;
        return loaded;
    }
    if (::fstat(file.Get(), &info) != 0) {
        return loaded;
    }
    const bool cacheable = S_ISREG(info.st_mode);
    const FileIdentity identity = IdentityOf(info);
    if (cacheable) {
        if (auto cached = CachedFor(native, identity, nullptr, readStart, wantBytes ? &loaded.bytes : nullptr)) {
            loaded.result = ReadResult::Ok;
            loaded.document = std::move(cached);
            return loaded;
        }
    }
    std::string bytes;
    if (ReadAll(file.Get(), bytes) != ReadResult::Ok) {
        return loaded;
    }
    loaded.result = ReadResult::Ok;
    if (cacheable) {
        loaded.document = CachedFor(native, identity, &bytes, readStart);
    }
    if (!loaded.document) {
        loaded.document = std::make_shared<const CVnIniDocument>(CVnIniDocument::FromBytes(bytes));
        if (cacheable) {
            Remember(native, identity, readStart, bytes, loaded.document);
        }
    }
    if (wantBytes) {
        loaded.bytes = std::move(bytes);
    }
    return loaded;
}

} // namespace

// One file's writes gathered by a batch (or by a single write call).
struct CVnProfileWriteBatch::Pending {
    std::string file;    // as the caller named it
    std::string native;  // the cache's and the batch registry's key
    bool loaded = false;
    bool existed = false;
    bool created = false;  // a value was set in a file that did not exist
    std::string originalBytes;
    std::shared_ptr<CVnIniDocument> document;

    // Reads the file once, on first use; false when it exists but can't be read.
    bool Load()
    {
        if (loaded) {
            return true;
        }
        LoadedFile file = LoadFromDisk(native, true);
        if (file.result == ReadResult::Failed) {
            return false;
        }
        existed = file.result == ReadResult::Ok;
        document = existed ? std::make_shared<CVnIniDocument>(*file.document) : std::make_shared<CVnIniDocument>();
        originalBytes = std::move(file.bytes);
        created = false;
        loaded = true;
        return true;
    }

    // Nothing is written when the bytes stay the same, nor for deletions in a missing file.
    bool Write()
    {
        if (!loaded || (!existed && !created)) {
            return true;
        }
        std::string bytes = document->ToBytes();
        if (existed && bytes == originalBytes) {
            return true;
        }
        loaded = false;  // on failure the file stays as it was, and so must what reads see
        const std::int64_t writeStart = FileClockNow();
        if (!VnReplaceFile(file, bytes, 0644)) {
            const int error = errno;
            Forget(native);
            errno = error;
            return false;
        }
        struct stat info {};
        if (::stat(native.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            Remember(native, IdentityOf(info), writeStart, std::move(bytes), std::move(document));
        } else {
            Forget(native);
        }
        document.reset();
        return true;
    }
};

// One file as a snapshot holds it.
struct CVnProfileSnapshot::Held {
    std::string native;
    bool loaded = false;
    std::shared_ptr<const CVnIniDocument> document;  // null for a missing file
};

namespace {

// The batches open on this thread, by native path.
thread_local std::map<std::string, CVnProfileWriteBatch::Pending*> t_batches;

CVnProfileWriteBatch::Pending* OpenBatch(const std::string& native)
{
    const auto found = t_batches.find(native);
    return found == t_batches.end() ? nullptr : found->second;
}

// The snapshots open on this thread, by native path.
thread_local std::map<std::string, CVnProfileSnapshot::Held*> t_snapshots;

CVnProfileSnapshot::Held* OpenSnapshot(const std::string& native)
{
    const auto found = t_snapshots.find(native);
    return found == t_snapshots.end() ? nullptr : found->second;
}

std::shared_ptr<const CVnIniDocument> LoadDocument(std::string_view file)
{
    const std::string native = VnNativePath(file);
    if (CVnProfileWriteBatch::Pending* batch = OpenBatch(native); batch && batch->loaded) {
        return batch->document;
    }
    CVnProfileSnapshot::Held* snapshot = OpenSnapshot(native);
    if (snapshot && snapshot->loaded) {
        return snapshot->document;
    }
    LoadedFile loaded = LoadFromDisk(native, false);
    std::shared_ptr<const CVnIniDocument> document = loaded.result == ReadResult::Ok ? loaded.document : nullptr;
    if (snapshot && loaded.result != ReadResult::Failed) {
        snapshot->document = document;
        snapshot->loaded = true;
    }
    return document;
}

// Section and key arguments lose surrounding blanks (not tabs).
std::string_view TrimArgument(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::string_view DefaultText(const char* defaultValue)
{
    std::string_view text = defaultValue ? std::string_view(defaultValue) : std::string_view();
    while (!text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    return text;
}

std::uint32_t CopyText(std::string_view text, char* buffer, std::uint32_t size)
{
    const std::size_t count = std::min<std::size_t>(text.size(), size - 1);
    std::memcpy(buffer, text.data(), count);
    buffer[count] = '\0';
    return static_cast<std::uint32_t>(count);
}

// Each name NUL-terminated, then one more NUL; a list too long is cut and ends in two NULs.
std::uint32_t CopyList(const std::vector<std::string>& names, char* buffer, std::uint32_t size)
{
    std::string list;
    for (const std::string& name : names) {
        list += name;
        list += '\0';
    }
    if (size < 2) {
        buffer[0] = '\0';
        return 0;
    }
    if (list.size() + 1 <= size) {
        std::memcpy(buffer, list.data(), list.size());
        buffer[list.size()] = '\0';
        if (list.empty()) {
            buffer[1] = '\0';
        }
        return static_cast<std::uint32_t>(list.size());
    }
    std::memcpy(buffer, list.data(), size - 2);
    buffer[size - 2] = '\0';
    buffer[size - 1] = '\0';
    return size - 2;
}

std::string ProfileValue(const std::shared_ptr<const CVnIniDocument>& document, std::string_view section, std::string_view key,
                         std::string_view defaultText)
{
    section = TrimArgument(section);
    key = TrimArgument(key);
    if (document && !section.empty() && !key.empty()) {
        if (std::optional<std::string> value = document->Value(section, key)) {
            return *value;
        }
    }
    return std::string(defaultText);
}

std::uint32_t ParseProfileInt(std::string_view text)
{
    std::size_t pos = 0;
    while (pos < text.size() && static_cast<unsigned char>(text[pos]) <= ' ') {
        ++pos;
    }
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    std::uint32_t number = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        number = number * 10u + static_cast<std::uint32_t>(text[pos] - '0');
        ++pos;
    }
    return negative ? 0u - number : number;
}

} // namespace

std::uint32_t VnGetPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                                        char* buffer, std::uint32_t size, const char* file)
{
    if (!buffer || size == 0) {
        return 0;
    }
    const std::shared_ptr<const CVnIniDocument> document = file ? LoadDocument(file) : nullptr;
    if (!section) {
        return CopyList(document ? document->SectionNames() : std::vector<std::string>(), buffer, size);
    }
    if (!key) {
        const std::string_view trimmed = TrimArgument(section);
        std::vector<std::string> keys;
        if (document && !trimmed.empty()) {
            keys = document->KeyNames(trimmed);
        }
        // A section that is missing or has no keys answers with the default, as a value read does.
        return keys.empty() ? CopyText(DefaultText(defaultValue), buffer, size) : CopyList(keys, buffer, size);
    }
    return CopyText(ProfileValue(document, section, key, DefaultText(defaultValue)), buffer, size);
}

std::uint32_t VnGetPrivateProfileInt(const char* section, const char* key, std::int32_t defaultValue, const char* file)
{
    const auto fallback = static_cast<std::uint32_t>(defaultValue);
    if (!section || !key || !file) {
        return fallback;
    }
    const std::string text = ProfileValue(LoadDocument(file), section, key, "");
    return text.empty() ? fallback : ParseProfileInt(text);
}

bool VnWritePrivateProfileString(const char* section, const char* key, const char* value, const char* file)
{
    if (!section || !file || !*file) {
        return false;
    }
    const std::string_view sectionName = TrimArgument(section);
    const std::string_view keyName = key ? TrimArgument(key) : std::string_view();
    if (!CVnIniDocument::IsWritableSectionName(sectionName) || (key && !CVnIniDocument::IsWritableKeyName(keyName))
        || (key && value && !CVnIniDocument::IsWritableValue(value))) {
        return false;
    }

    const std::string native = VnNativePath(file);
    CVnProfileWriteBatch::Pending single;
    CVnProfileWriteBatch::Pending* pending = OpenBatch(native);
    if (!pending) {
        single.file = file;
        single.native = native;
        pending = &single;
    }
    if (CVnProfileSnapshot::Held* snapshot = OpenSnapshot(native)) {
        snapshot->loaded = false;  // this thread reads its own writes
        snapshot->document.reset();
    }
    if (!pending->Load()) {
        return false;
    }
    CVnIniDocument& document = *pending->document;
    if (!key) {
        document.DeleteSection(sectionName);
    } else if (!value) {
        document.DeleteKey(sectionName, keyName);
    } else {
        document.SetValue(sectionName, keyName, value);
        pending->created = pending->created || !pending->existed;
    }
    return pending == &single ? single.Write() : true;
}

std::string VnGetProfileString(std::string_view section, std::string_view key, std::string_view defaultValue,
                               std::string_view file)
{
    while (!defaultValue.empty() && defaultValue.back() == ' ') {
        defaultValue.remove_suffix(1);
    }
    return ProfileValue(LoadDocument(file), section, key, defaultValue);
}

std::vector<std::string> VnGetProfileSectionNames(std::string_view file)
{
    const std::shared_ptr<const CVnIniDocument> document = LoadDocument(file);
    return document ? document->SectionNames() : std::vector<std::string>();
}

std::vector<std::string> VnGetProfileKeyNames(std::string_view section, std::string_view file)
{
    const std::shared_ptr<const CVnIniDocument> document = LoadDocument(file);
    section = TrimArgument(section);
    return document && !section.empty() ? document->KeyNames(section) : std::vector<std::string>();
}

CVnProfileWriteBatch::CVnProfileWriteBatch(std::string_view file)
{
    std::string native = VnNativePath(file);
    if (native.empty() || OpenBatch(native)) {
        return;
    }
    m_pending = std::make_unique<Pending>();
    m_pending->file = file;
    m_pending->native = std::move(native);
    t_batches[m_pending->native] = m_pending.get();
}

CVnProfileWriteBatch::~CVnProfileWriteBatch()
{
    if (m_pending) {
        m_pending->Write();
        t_batches.erase(m_pending->native);
    }
}

bool CVnProfileWriteBatch::Flush()
{
    return !m_pending || m_pending->Write();
}

CVnProfileSnapshot::CVnProfileSnapshot(std::string_view file)
{
    std::string native = VnNativePath(file);
    if (native.empty() || OpenSnapshot(native)) {
        return;
    }
    m_held = std::make_unique<Held>();
    m_held->native = std::move(native);
    t_snapshots[m_held->native] = m_held.get();
}

CVnProfileSnapshot::~CVnProfileSnapshot()
{
    if (m_held) {
        t_snapshots.erase(m_held->native);
    }
}
