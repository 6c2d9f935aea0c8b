/*
 * Finds the update program and starts it detached through a double fork. LaunchPatchdesk resolves
 * the path, builds the argument list and forks a short-lived child, whose own child runs exec. A
 * close-on-exec pipe carries the outcome back: end of file means the program started, bytes mean
 * that exec failed. The caller waits until that is known, but not for the program to end.
 */
#include "beacon/VnPatchdeskLauncher.h"

#include "beacon/VnMessage.h"
#include "beacon/VnPatchdeskSettings.h"
#include "platform/VnFileSystem.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Takes the first executable match in $PATH order; the result is empty when PATH is unset or holds
// no match.
std::string SearchPath(const char* name)
{
    const char* path = std::getenv("PATH");
    if (path == nullptr)
        return {};
    const std::string folders = path;
    std::size_t start = 0;
    // With "/a:/b" start goes 0, then 3. A trailing colon makes it equal to the size, which yields
    // one last empty folder, skipped like every empty entry.
    while (start <= folders.size()) {
        const std::size_t colon = folders.find(':', start);
        const std::string folder = folders.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!folder.empty()) {
            const std::string candidate = VnJoinPath(folder, name);
            if (VnFileExists(candidate) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    return {};
}

// Closes both ends of a pipe on every path out.
struct Pipe {
    // -1 marks an end that is not open, so the destructor passes over it.
    int fds[2] = {-1, -1};
    ~Pipe()
    {
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
};

} // namespace

std::vector<std::string> PatchdeskArguments(int page, const std::string& product, const std::string& item)
{
    std::vector<std::string> arguments;
    if (!product.empty())
        arguments.push_back("/product:" + product);
    static const char* const pages[] = {"/page:Update", "/page:News", "/page:Config"};
    // Any other page number adds no switch.
    if (page >= 0 && page <= 2)
        arguments.push_back(pages[page]);
    if (!item.empty())
        arguments.push_back("/item:" + item);
    return arguments;
}

std::string FindPatchdeskProgram()
{
    const std::string own = VnJoinPath(VnPatchdesk::GetPatchdeskProgramFolder(), VN_PATCHDESK_EXE);
    if (VnFileExists(own))
        return VnNativePath(own);
    return SearchPath(VN_PATCHDESK_EXE);
}

int LaunchPatchdesk(int page, const std::string& product, const std::string& item)
{
    const std::string program = FindPatchdeskProgram();
    if (program.empty()) {
        const std::string expected = VnJoinPath(VnPatchdesk::GetPatchdeskProgramFolder(), VN_PATCHDESK_EXE);
        char message[1024];
        std::snprintf(message, sizeof message, VN_MISSING_FILE_MESSAGE, expected.c_str());
        VnShowMessage(VnMessageKind::Warning, VN_APP_TITLE, message);
        return -1;
    }
    // Everything the children need is prepared here: after fork only async-signal-safe calls.
    std::vector<std::string> arguments = PatchdeskArguments(page, product, item);
    arguments.insert(arguments.begin(), program);
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    // execv needs a null pointer at the end. The pointers refer into `arguments`, which must not
    // change from here on.
    argv.push_back(nullptr);

    // The grandchild reports a failed exec through this pipe; a successful exec closes it.
    Pipe report;
    if (::pipe2(report.fds, O_CLOEXEC) != 0)
        return -2;
    const pid_t child = ::fork();
    if (child < 0)
        return -2;
    if (child == 0) {
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            // No descriptor of the host reaches the program (the report pipe stays until exec).
            ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
            ::execv(argv[0], argv.data());
            // Reached only when execv failed; errno is saved first because write may change it.
            const int error = errno;
            [[maybe_unused]] const ssize_t written = ::write(report.fds[1], &error, sizeof error);
            ::_exit(127);
        }
        // The grandchild is adopted by init, so no zombie stays with the host.
        ::_exit(grandchild < 0 ? 1 : 0);
    }
    ::close(report.fds[1]);
    // read sees the end of file only once every write end is closed, the host's own included. The
    // -1 keeps ~Pipe from closing the same number twice.
    report.fds[1] = -1;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Exit code 1 means that the second fork failed, so nobody would report through the pipe.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -2;
    int error = 0;
    ssize_t got = 0;
    do
        got = ::read(report.fds[0], &error, sizeof error);
    while (got < 0 && errno == EINTR);
    // A successful exec closes the last write end without a byte, so read returns 0. After a
    // failed exec the errno value arrives; its presence alone decides the result.
    return got == 0 ? 0 : -2;
}
