#include "platform/VnLog.h"

#include "platform/VnFileSystem.h"
#include "platform/VnSpecialFolders.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string_view>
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

std::string_view Environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string_view(value) : std::string_view();
}

// The variables the roaming folder is made of (docs/platform.md); while they hold what they held
// when the log was opened, its path is the same, and a record needs no path built to know it.
struct RoamingInputs {
    static RoamingInputs Now() { return {std::string(Environment("XDG_CONFIG_HOME")), std::string(Environment("HOME"))}; }
    bool StillHold() const { return Environment("XDG_CONFIG_HOME") == configHome && Environment("HOME") == home; }

    std::string configHome;
    std::string home;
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
    RoamingInputs roaming;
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
    void Append(std::string_view line)
    {
        std::shared_ptr<const LogFile> file = Current();
        if (!Usable(file.get()))
            file = Reopen(file);
        if (file)
            [[maybe_unused]] const ssize_t written = ::write(file->fd, line.data(), line.size());
    }

private:
    std::shared_ptr<const LogFile> Current()
    {
        std::lock_guard guard(m_lock);
        return m_file;
    }

    static bool Usable(const LogFile* file)
    {
        if (!file || file->path.empty() || file->owner != ProcessId() || !file->roaming.StillHold())
            return false;
        if (file->watch.Valid() && !file->watch.Changed())
            return true;
        return StillNamed(*file, file->path);
    }

    static bool StillNamed(const LogFile& file, const std::string& path)
    {
        struct stat named {};
        return ::stat(path.c_str(), &named) == 0 && named.st_dev == file.device && named.st_ino == file.inode;
    }

    static bool OpenedHere(const LogFile& file, const std::string& path, const RoamingInputs& roaming)
    {
        return file.path == path && file.owner == ProcessId() && file.roaming.configHome == roaming.configHome &&
               file.roaming.home == roaming.home;
    }

    // A descriptor still held by another writer closes when that writer is done with it.
    std::shared_ptr<const LogFile> Reopen(const std::shared_ptr<const LogFile>& stale)
    {
        const RoamingInputs roaming = RoamingInputs::Now();
        const std::string base = VnGetSpecialFolder(VnFolder::RoamingAppData);
        const std::string path = LogPathWithoutCreating(base);
        std::lock_guard guard(m_lock);
        if (m_file != stale && m_file && OpenedHere(*m_file, path, roaming))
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
            file->roaming = roaming;
            if (StillNamed(*file, path))
                file->path = path;
        }
        m_file = file;
        return file;
    }

    std::mutex m_lock;  // guards m_file, never held for I/O of a record
    std::shared_ptr<const LogFile> m_file;
};

// "[yyyy.mm.dd hh:mm:ss] <process id>  ", the part of a record before its message: formatted
// again only when the second or the process changes, so most records just copy it. One per
// thread, so no writer waits for another.
class RecordPrefix {
public:
    std::string_view For(int processId)
    {
        const std::time_t now = std::time(nullptr);
        if (now != m_second || processId != m_processId)
            Format(now, processId);
        return {m_text, m_length};
    }

private:
    void Format(std::time_t now, int processId)
    {
        std::tm local {};
        ::localtime_r(&now, &local);
        const int length = std::snprintf(m_text, sizeof m_text, "[%04i.%02i.%02i %02i:%02i:%02i] %i  ",
                                         local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                         local.tm_min, local.tm_sec, processId);
        m_length = length < 0 ? 0 : std::min(static_cast<std::size_t>(length), sizeof m_text - 1);
        m_second = now;
        m_processId = processId;
    }

    std::time_t m_second = -1;
    int m_processId = 0;
    std::size_t m_length = 0;
    char m_text[64] {};
};

// The record and its line break in one buffer on the stack: the prefix, then the message
// formatted right behind it. The message is cut to 2048 characters and the record again to
// 2048; with a prefix in front the second cut is the only one that can bite.
std::size_t FormatRecord(char (&record)[kBufferChars + 1], const char* format, va_list args)
{
    thread_local RecordPrefix prefix;
    const std::string_view start = prefix.For(ProcessId());
    std::memcpy(record, start.data(), start.size());
    char* const message = record + start.size();
    const std::size_t room = kBufferChars - start.size();  // characters the message may take
    if (std::vsnprintf(message, room + 1, format, args) < 0)
        *message = '\0';
    // As a string the message ends at its first NUL, should it hold one.
    const std::size_t length = start.size() + ::strnlen(message, room);
    record[length] = '\n';
    return length + 1;
}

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

void LogMessage(const char* format, ...) noexcept
{
    try {
        char record[kBufferChars + 1];
        va_list args;
        va_start(args, format);
        const std::size_t length = FormatRecord(record, format, args);
        va_end(args);

        // One write on an O_APPEND descriptor: records of concurrent writers never interleave.
        // Never destroyed: threads may log while the process exits.
        // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): leaked on purpose
        static OpenLog* log = new OpenLog;
        log->Append(std::string_view(record, length));
    } catch (...) {
        // Logging never fails towards the caller.
    }
}
