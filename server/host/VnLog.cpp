#include "server/host/VnLog.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t kBufferChars = 2048;
constexpr const char* kDataFolderTail = "Varnel/VnConduva/Konfiguration";

std::string RoamingAppDataFolder()
{
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
        return xdg;
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        return std::string(home) + "/.config";
    return {};
}

// Creates every missing level of an absolute path; levels we create are private to the user.
bool CreateFolderLevels(const std::string& path)
{
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string level = slash == std::string::npos ? path : path.substr(0, slash);
        if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            break;
    }
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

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

// The log stays open between records while its path still names the same file: a record then
// costs a stat and a write. A log that was deleted, moved away or replaced, or a roaming folder
// that changed, is opened anew for the next record.
class OpenLog {
public:
    // Writes the line under the lock, so no record goes to a descriptor being replaced.
    void Append(const std::string& line)
    {
        const std::string base = RoamingAppDataFolder();
        const std::string path = LogPathWithoutCreating(base);
        std::lock_guard guard(m_lock);
        struct stat named {};
        if (m_fd < 0 || path != m_path || ::stat(path.c_str(), &named) != 0 || named.st_dev != m_device ||
            named.st_ino != m_inode)
            Reopen(base, path);
        if (m_fd >= 0)
            [[maybe_unused]] const ssize_t written = ::write(m_fd, line.data(), line.size());
    }

private:
    void Reopen(const std::string& base, const std::string& path)
    {
        Close();
        m_fd = OpenLogForAppend(base);
        struct stat opened {};
        if (m_fd >= 0 && ::fstat(m_fd, &opened) == 0) {  // else the next record opens again
            m_path = path;
            m_device = opened.st_dev;
            m_inode = opened.st_ino;
        }
    }
    void Close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        m_path.clear();
    }

    std::mutex m_lock;
    int m_fd = -1;
    std::string m_path;
    dev_t m_device = 0;
    ino_t m_inode = 0;
};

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

}  // namespace

std::string GetDataFolder()
{
    const std::string base = RoamingAppDataFolder();
    if (base.empty())
        return {};
    std::string folder = base + "/" + kDataFolderTail;
    return CreateFolderLevels(folder) ? folder : std::string();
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
        static OpenLog* log = new OpenLog;  // never destroyed: threads may log while the process exits
        log->Append(line);
    } catch (...) {
        // Logging never fails towards the caller.
    }
}
