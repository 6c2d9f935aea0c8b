#include "server/host/VnLog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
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

// The common case costs one open; the folder is created again (all levels) only when it is
// missing, and a read-only log gets its owner write bit back, as the attribute reset does on
// other systems.
int OpenLogForAppend()
{
    const std::string base = RoamingAppDataFolder();
    const std::string path = (base.empty() ? std::string() : base + "/" + kDataFolderTail) + "/VnConduva.log";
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

        std::string line = VnFormatLogRecord(message, static_cast<int>(::getpid()));
        line += '\n';

        const int fd = OpenLogForAppend();
        if (fd < 0)
            return;
        // One write on an O_APPEND descriptor: records of concurrent writers never interleave.
        [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
        ::close(fd);
    } catch (...) {
        // Logging never fails towards the caller.
    }
}
