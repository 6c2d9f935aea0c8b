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
#include <unistd.h>

namespace {

enum class ReadResult { Ok, Missing, Failed };

ReadResult ReadWholeFile(std::string_view path, std::string& bytes)
{
    bytes.clear();
    const std::string native = VnNativePath(path);
    if (native.empty()) {
        return ReadResult::Missing;
    }
    CVnFileDescriptor file(::open(native.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0) {
        return errno == ENOENT ? ReadResult::Missing : ReadResult::Failed;
    }
    char chunk[65536];
    for (;;) {
        const ssize_t count = ::read(file.Get(), chunk, sizeof chunk);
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
    std::string bytes;
    std::shared_ptr<const CVnIniDocument> document;
};

constexpr std::size_t kCachedFiles = 16;
std::mutex g_cacheMutex;
std::map<std::string, CachedDocument> g_cache;

// The file as it is now. Callers read many keys of one file in a row, so the parsed file is kept
// and used again while the file's bytes stay the same (the file is read on every call).
std::shared_ptr<const CVnIniDocument> LoadDocument(std::string_view file)
{
    std::string bytes;
    if (ReadWholeFile(file, bytes) != ReadResult::Ok) {
        return nullptr;
    }
    const std::string key = VnNativePath(file);
    {
        std::lock_guard lock(g_cacheMutex);
        const auto cached = g_cache.find(key);
        if (cached != g_cache.end() && cached->second.bytes == bytes) {
            return cached->second.document;
        }
    }
    auto document = std::make_shared<const CVnIniDocument>(CVnIniDocument::FromBytes(bytes));
    std::lock_guard lock(g_cacheMutex);
    if (g_cache.size() >= kCachedFiles && g_cache.find(key) == g_cache.end()) {
        g_cache.erase(g_cache.begin());
    }
    g_cache[key] = CachedDocument{std::move(bytes), document};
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

    std::string original;
    const ReadResult read = ReadWholeFile(file, original);
    if (read == ReadResult::Failed) {
        return false;
    }
    const bool deleting = !key || !value;
    if (read == ReadResult::Missing && deleting) {
        return true;  // nothing to delete; no file is created for it
    }

    CVnIniDocument document = CVnIniDocument::FromBytes(original);
    if (!key) {
        document.DeleteSection(sectionName);
    } else if (!value) {
        document.DeleteKey(sectionName, keyName);
    } else {
        document.SetValue(sectionName, keyName, value);
    }
    const std::string updated = document.ToBytes();
    if (read == ReadResult::Ok && updated == original) {
        return true;
    }
    return VnReplaceFile(file, updated, 0644);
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
