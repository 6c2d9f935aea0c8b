#include "platform/VnLog.h"

#include "platform/VnFileSystem.h"
#include "platform/VnSpecialFolders.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t kBufferChars = 2048;
constexpr const char* kDataFolderTail = "Varnel/VnConduva/Konfiguration";

std::string DataFile(const char* name) { return GetDataFolder() + "/" + name; }

int OpenForAppend(const std::string& path)
{
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

std::string LogPathWithoutCreating(const std::string& base)
{
    return (base.empty() ? std::string() : base + "/" + kDataFolderTail) + "/VnConduva.log";
}

// The common case costs one open; the folder is created again (all levels) only when it is
// missing, and a read-only log gets its owner write bit back, as the attribute reset does on
// other systems.
int OpenLogForAppend(const std::string& base)
{
    const std::string path = LogPathWithoutCreating(base);
    int fd = OpenForAppend(path);
    if (fd >= 0 || base.empty())
        return fd;
    if (errno == ENOENT)
        return OpenForAppend(GetLogFilePath());
    struct stat info {};
    if (errno == EACCES && ::stat(path.c_str(), &info) == 0 && (info.st_mode & S_IWUSR) == 0) {
        ::chmod(path.c_str(), (info.st_mode & 07777) | S_IWUSR);
        fd = OpenForAppend(path);
    }
    return fd;
}

// Without the cache every record costs a getpid system call; a forked child learns its own.
int ProcessId()
{
    static std::atomic<int> cached {0};
    static std::once_flag forkHandler;
    std::call_once(forkHandler, [] { ::pthread_atfork(nullptr, nullptr, [] { cached.store(0); }); });
    int pid = cached.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = static_cast<int>(::getpid());
        cached.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

// Tells whether anything happened to the log file or to a folder on its path (moved, deleted,
// replaced, attributes changed) since the last look, without a path lookup: in the common case
// one read of an inotify descriptor that has nothing to say. Events are queued while the rename or
// unlink runs, so the record after it already sees them.
class LogWatch {
public:
    // Watches the file and every folder above it; Valid() is false when any watch failed.
    explicit LogWatch(const std::string& path) : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        bool watched = m_fd >= 0;
        for (std::size_t end = 1; watched && end != std::string::npos; end = path.find('/', end + 1))
            watched = ::inotify_add_watch(m_fd, path.substr(0, end).c_str(), kEvents) >= 0;
        if (watched)
            watched = ::inotify_add_watch(m_fd, path.c_str(), kEvents) >= 0;
        if (!watched && m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~LogWatch()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    LogWatch(const LogWatch&) = delete;
    LogWatch& operator=(const LogWatch&) = delete;

    bool Valid() const { return m_fd >= 0; }

    // Drains what arrived; true when anything did (an overflowed queue or a failed read too).
    bool Changed() const
    {
        alignas(inotify_event) char events[4096];
        bool changed = false;
        for (;;) {
            const ssize_t n = ::read(m_fd, events, sizeof events);
            if (n > 0) {
                changed = true;
                continue;
            }
            return changed || n == 0 || errno != EAGAIN;
        }
    }

private:
    // The link count of a file changes when it is deleted or another file is moved over it; a
    // symbolic link on the path is watched itself, so replacing it counts too.
    static constexpr std::uint32_t kEvents = IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_DONT_FOLLOW;
    int m_fd;
};

// An open log, the file its path named when it was opened and the watch on that path.
struct LogFile {
    explicit LogFile(int descriptor, const std::string& named) : fd(descriptor), watch(named) {}
    ~LogFile() { ::close(fd); }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    int fd;
    LogWatch watch;
    std::string path;  // empty: not to be used for a later record
    dev_t device = 0;
    ino_t inode = 0;
    int owner = 0;     // the process that opened it: a forked child shares the watch's queue
};

// The log stays open between records while its path still names the same file: a record then
// costs a read of the watch and a write, and writers don't wait for each other. A log that was
// deleted, moved away or replaced, or a roaming folder that changed, is opened anew for the next
// record. Only after an event, or where no watch could be set up, is the path looked up again.
class OpenLog {
public:
    void Append(const std::string& line)
    {
        const std::string base = VnGetSpecialFolder(VnFolder::RoamingAppData);
        const std::string path = LogPathWithoutCreating(base);
        std::shared_ptr<const LogFile> file = Current();
        if (!Usable(file.get(), path))
            file = Reopen(base, path, file);
        if (file)
            [[maybe_unused]] const ssize_t written = ::write(file->fd, line.data(), line.size());
    }

private:
    std::shared_ptr<const LogFile> Current()
    {
        std::lock_guard guard(m_lock);
        return m_file;
    }

    static bool Usable(const LogFile* file, const std::string& path)
    {
        if (!file || file->path != path || file->owner != ProcessId())
            return false;
        if (file->watch.Valid() && !file->watch.Changed())
            return true;
        return StillNamed(*file, path);
    }

    static bool StillNamed(const LogFile& file, const std::string& path)
    {
        struct stat named {};
        return ::stat(path.c_str(), &named) == 0 && named.st_dev == file.device && named.st_ino == file.inode;
    }

    // A descriptor still held by another writer closes when that writer is done with it.
    std::shared_ptr<const LogFile> Reopen(const std::string& base, const std::string& path,
                                          const std::shared_ptr<const LogFile>& stale)
    {
        std::lock_guard guard(m_lock);
        if (m_file != stale && m_file && m_file->path == path && m_file->owner == ProcessId())
            return m_file;  // another writer opened it meanwhile
        m_file.reset();
        const int fd = OpenLogForAppend(base);
        if (fd < 0)
            return nullptr;
        // Watched before it is compared with what the path names, so no change slips in between.
        auto file = std::make_shared<LogFile>(fd, path);
        struct stat opened {};
        if (::fstat(fd, &opened) == 0) {
            file->device = opened.st_dev;
            file->inode = opened.st_ino;
            file->owner = ProcessId();
            if (StillNamed(*file, path))
                file->path = path;
        }
        m_file = file;
        return file;
    }

    std::mutex m_lock;  // guards m_file, never held for I/O of a record
    std::shared_ptr<const LogFile> m_file;
};

}  // namespace

std::string GetDataFolder()
{
    const std::string base = VnGetSpecialFolder(VnFolder::RoamingAppData);
    if (base.empty())
        return {};
    std::string folder = base + "/" + kDataFolderTail;
    // Levels created here are private to the user.
    return VnCreateFolder(folder, 0700) ? folder : std::string();
}

std::string GetLogFilePath() { return DataFile("VnConduva.log"); }
std::string GetTempFilePath() { return DataFile("VnConduva.tmp"); }
std::string GetConfigFilePath() { return DataFile("VnConduva.xml"); }

std::string VnFormatLogRecord(const std::string& message, int processId)
{
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&now, &local);
    char record[kBufferChars + 1];
    std::snprintf(record, sizeof record, "[%04i.%02i.%02i %02i:%02i:%02i] %i  %s", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, processId,
                  message.c_str());
    return record;
}

void LogMessage(const char* format, ...) noexcept
{
    try {
        char message[kBufferChars + 1];
        va_list args;
        va_start(args, format);
        std::vsnprintf(message, sizeof message, format, args);
        va_end(args);

        std::string line = VnFormatLogRecord(message, ProcessId());
        line += '\n';

        // One write on an O_APPEND descriptor: records of concurrent writers never interleave.
        // Never destroyed: threads may log while the process exits.
        // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): leaked on purpose
        static OpenLog* log = new OpenLog;
        log->Append(line);
    } catch (...) {
        // Logging never fails towards the caller.
    }
}
