#include "platform/VnFileSystem.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

bool StatPath(std::string_view path, struct stat& info)
{
    const std::string native = VnNativePath(path);
    return !native.empty() && ::stat(native.c_str(), &info) == 0;
}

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

std::string FolderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a path finally names, so that replacing it keeps a symbolic link intact; a link to a
// file that doesn't exist yet names the file to create.
std::string ResolveLinks(std::string path)
{
    constexpr int kMaxLinks = 40;
    for (int hop = 0; hop < kMaxLinks; ++hop) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return path;
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length <= 0)
            return path;
        target.resize(static_cast<std::size_t>(length));
        path = target.front() == '/' ? target : FolderOf(path) + "/" + target;
    }
    return path;
}

// The temporary files of a replacement: the file's name, a dot and six letters or digits (mkstemp's).
constexpr std::size_t kTemporarySuffixLength = 7;

bool IsTemporaryNameOf(const std::string& name, const std::string& fileName)
{
    if (name.size() != fileName.size() + kTemporarySuffixLength || name.compare(0, fileName.size(), fileName) != 0 ||
        name[fileName.size()] != '.')
        return false;
    for (std::size_t at = fileName.size() + 1; at < name.size(); ++at) {
        if (std::isalnum(static_cast<unsigned char>(name[at])) == 0)
            return false;
    }
    return true;
}

// A new temporary file beside the target, locked (mode 0600); closed on failure. A file that a
// cleaner removed between its creation and the lock is given up for a new one.
CVnFileDescriptor CreateLockedTemporary(const std::string& target, std::string& temporary)
{
    for (int tries = 0; tries < 8; ++tries) {
        temporary = target + ".XXXXXX";
        CVnFileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
        if (!fd)
            return fd;
        if (::flock(fd.Get(), LOCK_EX) != 0) {
            ::unlink(temporary.c_str());
            continue;
        }
        struct stat info {};
        if (::fstat(fd.Get(), &info) == 0 && info.st_nlink > 0)
            return fd;
    }
    errno = EAGAIN;
    return CVnFileDescriptor();
}

// Removes a temporary file on every path out unless it was put in place.
class CTemporaryFile {
public:
    explicit CTemporaryFile(std::string path) : m_path(std::move(path)) {}
    ~CTemporaryFile()
    {
        if (!m_kept) {
            const int error = errno;
            ::unlink(m_path.c_str());
            errno = error;
        }
    }
    CTemporaryFile(const CTemporaryFile&) = delete;
    CTemporaryFile& operator=(const CTemporaryFile&) = delete;
    const std::string& Path() const { return m_path; }
    void Keep() { m_kept = true; }

private:
    std::string m_path;
    bool m_kept = false;
};

} // namespace

bool VnWriteAll(int fd, std::string_view bytes) { return WriteAll(fd, bytes); }

std::string VnFinalTarget(std::string_view path) { return ResolveLinks(VnNativePath(path)); }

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

bool VnReplaceFile(std::string_view path, std::string_view bytes, unsigned mode, VnReplace how,
                   VnReplaceStep* failedStep)
{
    VnReplaceStep ignored = VnReplaceStep::None;
    VnReplaceStep& step = failedStep != nullptr ? *failedStep : ignored;
    step = VnReplaceStep::Create;
    const std::string target = ResolveLinks(VnNativePath(path));
    if (target.empty()) {
        errno = ENOENT;
        return false;
    }
    std::string temporaryPath;
    CVnFileDescriptor fd = CreateLockedTemporary(target, temporaryPath);
    if (!fd) {
        // A writable file in a folder we may not add to (shared data folders): write in place.
        const bool folderRefuses = errno == EACCES || errno == EPERM;
        if (!folderRefuses || how != VnReplace::KeepPermissions)
            return false;
        step = VnReplaceStep::Write;
        if (!RewriteInPlace(target, bytes))
            return false;
        step = VnReplaceStep::None;
        return true;
    }
    CTemporaryFile temporary(std::move(temporaryPath));
    struct stat existing {};
    const bool keep = how == VnReplace::KeepPermissions && ::stat(target.c_str(), &existing) == 0;
    const mode_t bits = keep ? (existing.st_mode & 07777) : static_cast<mode_t>(mode);
    step = VnReplaceStep::Write;
    if (::fchmod(fd.Get(), bits) != 0 || !WriteAll(fd.Get(), bytes) || ::fsync(fd.Get()) != 0)
        return false;
    // Put in place while still locked, so that no cleaner takes the finished file for a stale one.
    step = VnReplaceStep::Rename;
    const bool placed = how == VnReplace::OnlyIfNew ? ::link(temporary.Path().c_str(), target.c_str()) == 0
                                                    : ::rename(temporary.Path().c_str(), target.c_str()) == 0;
    if (!placed)
        return false;
    if (how != VnReplace::OnlyIfNew)
        temporary.Keep();
    if (!fd.Close())
        return false;
    step = VnReplaceStep::None;
    return true;
}

void VnSyncFolderOf(std::string_view path)
{
    const CVnFileDescriptor fd(::open(FolderOf(VnNativePath(path)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd)
        ::fsync(fd.Get());
}

// A writer holds a lock on its temporary file from just after creating it until it has renamed it
// into place. A temporary file that nobody holds was left by a write that was interrupted (the
// process ended); it is removed while its lock is held here.
void VnRemoveStaleReplacements(std::string_view path)
{
    const std::string target = ResolveLinks(VnNativePath(path));
    const std::string folder = FolderOf(target);
    const std::string fileName = target.substr(target.rfind('/') + 1);
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
    if (!listing)
        return;
    while (const dirent* item = ::readdir(listing.get())) {
        const std::string name = item->d_name;
        if (!IsTemporaryNameOf(name, fileName))
            continue;
        const std::string candidate = folder + "/" + name;
        const CVnFileDescriptor fd(::open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat info {};
        if (fd && ::fstat(fd.Get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
            ::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0)
            ::unlink(candidate.c_str());
    }
}

CVnFileDescriptor::~CVnFileDescriptor()
{
    const int error = errno;  // a failure being reported keeps its errno
    Reset();
    errno = error;
}

CVnFileDescriptor& CVnFileDescriptor::operator=(CVnFileDescriptor&& other) noexcept
{
    if (this != &other) {
        Reset();
        m_fd = other.Release();
    }
    return *this;
}

void CVnFileDescriptor::Reset() noexcept
{
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
}

bool CVnFileDescriptor::Close() noexcept { return ::close(Release()) == 0; }
