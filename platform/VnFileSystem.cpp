#include "platform/VnFileSystem.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool StatPath(std::string_view path, struct stat& info)
{
    const std::string native = VnNativePath(path);
    return !native.empty() && ::stat(native.c_str(), &info) == 0;
}

// Closes a descriptor and removes a temporary file unless told the file is in place.
class CTempFileGuard {
public:
    CTempFileGuard(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}
    ~CTempFileGuard()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        if (!m_kept) {
            ::unlink(m_path.c_str());
        }
    }
    CTempFileGuard(const CTempFileGuard&) = delete;
    CTempFileGuard& operator=(const CTempFileGuard&) = delete;

    int Fd() const { return m_fd; }
    bool Close()
    {
        const int fd = m_fd;
        m_fd = -1;
        return ::close(fd) == 0;
    }
    void Keep() { m_kept = true; }

private:
    int m_fd;
    std::string m_path;
    bool m_kept = false;
};

bool WriteAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Overwrites an existing file's bytes; not atomic, the fallback when no temporary file can be made.
bool RewriteInPlace(const std::string& target, std::string_view bytes)
{
    const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = WriteAll(fd, bytes) && ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0 && ::fsync(fd) == 0;
    const int error = errno;
    const bool closed = ::close(fd) == 0;
    errno = error;
    return ok && closed;
}

// The file a path finally names, so that replacing it keeps a symbolic link intact.
std::string ResolveLinks(const std::string& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
        return path;
    }
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : path;
}

} // namespace

bool VnWriteAll(int fd, std::string_view bytes) { return WriteAll(fd, bytes); }

std::string VnNativePath(std::string_view path)
{
    std::string native(path);
    for (char& c : native) {
        if (c == '\\') {
            c = '/';
        }
    }
    return native;
}

bool VnPathExists(std::string_view path)
{
    struct stat info {};
    return StatPath(path, info);
}

bool VnFileExists(std::string_view path)
{
    struct stat info {};
    return StatPath(path, info) && S_ISREG(info.st_mode);
}

bool VnFolderExists(std::string_view path)
{
    struct stat info {};
    return StatPath(path, info) && S_ISDIR(info.st_mode);
}

bool VnCreateFolder(std::string_view path, unsigned mode)
{
    const std::string native = VnNativePath(path);
    if (native.empty()) {
        return false;
    }
    // Create each level from the top; an existing level (or a race with another creator) is fine.
    for (std::size_t slash = native.find('/', 1); ; slash = native.find('/', slash + 1)) {
        const std::string level = native.substr(0, slash);
        if (!level.empty() && level.back() != '/' && ::mkdir(level.c_str(), static_cast<mode_t>(mode)) != 0
            && errno != EEXIST) {
            return false;
        }
        if (slash == std::string::npos) {
            break;
        }
    }
    return VnFolderExists(native);
}

std::string VnJoinPath(std::string_view first, std::string_view second)
{
    std::string joined(first);
    if (second.empty()) {
        return joined;
    }
    if (joined.empty()) {
        return std::string(second);
    }
    const bool firstEnds = joined.back() == '/' || joined.back() == '\\';
    const bool secondStarts = second.front() == '/' || second.front() == '\\';
    if (firstEnds && secondStarts) {
        second.remove_prefix(1);
    } else if (!firstEnds && !secondStarts) {
        joined += '/';
    }
    joined += second;
    return joined;
}

bool VnReplaceFile(std::string_view path, std::string_view bytes, unsigned newFileMode)
{
    const std::string target = ResolveLinks(VnNativePath(path));
    if (target.empty()) {
        errno = ENOENT;
        return false;
    }
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : target.substr(0, slash + 1);
    std::string tempPath = folder + (slash == std::string::npos ? "/" : "") + ".vn-tmp-XXXXXX";

    const int fd = ::mkstemp(tempPath.data());
    if (fd < 0) {
        // A writable file in a folder we may not add to (shared data folders): write in place.
        return (errno == EACCES || errno == EPERM) && RewriteInPlace(target, bytes);
    }
    CTempFileGuard guard(fd, tempPath);
    struct stat existing {};
    const mode_t mode = ::stat(target.c_str(), &existing) == 0 ? (existing.st_mode & 07777)
                                                                : static_cast<mode_t>(newFileMode);
    if (::fchmod(fd, mode) != 0 || !WriteAll(fd, bytes) || ::fsync(fd) != 0 || !guard.Close()) {
        return false;
    }
    if (::rename(tempPath.c_str(), target.c_str()) != 0) {
        return false;
    }
    guard.Keep();
    return true;
}

CVnFileDescriptor::~CVnFileDescriptor() { Reset(); }

CVnFileDescriptor& CVnFileDescriptor::operator=(CVnFileDescriptor&& other) noexcept
{
    if (this != &other) {
        Reset();
        m_fd = other.Release();
    }
    return *this;
}

void CVnFileDescriptor::Reset()
{
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
}
