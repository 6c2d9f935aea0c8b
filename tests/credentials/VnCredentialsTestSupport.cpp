/*
 * Gives the credentials tests their own folders, processes, ports and session bus. TempFolder
 * supplies the paths, ChildProcess spawns and reaps, and PrivateSessionBus combines both to run a
 * dbus-daemon whose printed address is handed to UseSessionBus; WaitForBusName then asks that bus.
 * The environment is shared state: UsePrivateUserFolders and UseSessionBus change it for the whole
 * process, and children inherit it as it stands when they are spawned, so set it up first.
 */
#include "tests/credentials/VnCredentialsTestSupport.h"

#include <gio/gio.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vntest {

void ScriptedPrompt::Install()
{
    // The callback holds a pointer to this object, so the object must stay alive until the prompt
    // is removed. The request is recorded before the answers are checked: with one answer and two
    // prompts, the second returns false but prompts still holds two entries.
    VnSetCredentialsPrompt([this](const VnCredentialsPromptRequest& request, VnCredentialsPromptAnswer& answer) {
        prompts.push_back(request);
        if (answers.empty())
            return false;
        answer.userName = answers.front().first;
        answer.password = answers.front().second;
        answers.erase(answers.begin());
        return true;
    });
}

namespace {

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra)
{
    std::vector<std::string> merged(extra);
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        // The name keeps its '=' so that only whole names match: an extra "HOME=/x" replaces the
        // inherited "HOME=/root" but leaves "HOMEPAGE=y" alone.
        const std::string name = text.substr(0, text.find('=') + 1);
        bool overridden = false;
        for (const std::string& own : extra)
            overridden = overridden || own.compare(0, name.size(), name) == 0;
        if (!overridden)
            merged.push_back(text);
    }
    return merged;
}

// The result borrows the strings' buffers, so texts must outlive it and stay unchanged until the
// spawn is done. The closing null pointer is how posix_spawnp finds the end of the list.
std::vector<char*> Pointers(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

void SleepMilliseconds(int milliseconds) { ::usleep(static_cast<useconds_t>(milliseconds) * 1000); }

}  // namespace

TempFolder::TempFolder()
{
    // mkdtemp replaces the X characters in place, so this has to be a writable array. On failure
    // the path stays empty, and the destructor then removes nothing.
    char pattern[] = "/tmp/vncred.XXXXXX";
    const char* made = ::mkdtemp(pattern);
    m_path = made ? made : "";
}

TempFolder::~TempFolder()
{
    // The error_code overload keeps a file that can't be removed from throwing out of the
    // destructor.
    std::error_code ignored;
    if (!m_path.empty())
        std::filesystem::remove_all(m_path, ignored);
}

std::string TempFolder::Sub(const std::string& name) const
{
    const std::string path = m_path + "/" + name;
    std::filesystem::create_directories(path);
    ::chmod(path.c_str(), 0700);
    return path;
}

// Mode 0711 lets other accounts pass through the root to a path they know without listing it,
// while the folders made by Sub stay 0700. The root must outlive everything that uses these
// variables.
void UsePrivateUserFolders(const TempFolder& root)
{
    ::chmod(root.Path().c_str(), 0711);
    ::setenv("HOME", root.Path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", root.Sub("config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", root.Sub("data").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + root.Path() + "/no-bus").c_str(), 1);
}

// One object holds one child: the pid is overwritten here, so call Stop before starting another.
bool ChildProcess::Start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                         const std::string& stdinText, const std::string& outputFile)
{
    int input[2];
    // Close-on-exec keeps the child from inheriting the pipe's write end; with it, the child would
    // never see the end of its own input. The copy made on descriptor 0 doesn't carry the flag.
    if (::pipe2(input, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    const std::string output = outputFile.empty() ? "/dev/null" : outputFile;
    // Descriptor 1 must be opened before it is copied to 2, since the actions run in the order
    // they are added. O_APPEND keeps what earlier runs wrote to the same file.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);

    std::vector<std::string> args(argv);
    std::vector<std::string> env = MergedEnvironment(environment);
    auto argPointers = Pointers(args);
    auto envPointers = Pointers(env);
    const int spawned = ::posix_spawnp(&m_pid, args[0].c_str(), &actions, nullptr, argPointers.data(), envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    // posix_spawnp returns the error number and leaves the pid unspecified on failure, so it is
    // reset to make Running and Stop see no child.
    if (spawned != 0) {
        m_pid = -1;
        ::close(input[1]);
        return false;
    }
    if (!stdinText.empty()) {
        [[maybe_unused]] const ssize_t written = ::write(input[1], stdinText.data(), stdinText.size());
    }
    ::close(input[1]);
    return true;
}

bool ChildProcess::StartReadingFirstLine(const std::vector<std::string>& argv, std::string& firstLine)
{
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    std::vector<std::string> args(argv);
    auto argPointers = Pointers(args);
    const int spawned = ::posix_spawnp(&m_pid, args[0].c_str(), &actions, nullptr, argPointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    if (spawned != 0) {
        m_pid = -1;
        ::close(output[0]);
        return false;
    }
    firstLine.clear();
    char c = 0;
    // Reading byte by byte stops exactly at the newline, which is not kept. The parent's copy of
    // the write end is already closed, so a child that ends without a newline ends the loop too.
    // The pipe is closed afterwards, so this suits programs that write nothing more to standard
    // output.
    while (::read(output[0], &c, 1) == 1 && c != '\n')
        firstLine += c;
    ::close(output[0]);
    // An empty line counts as failure, yet the child may still be running; m_pid stays set so that
    // Stop or the destructor reaps it.
    return !firstLine.empty();
}

void ChildProcess::Stop(int signal)
{
    // Makes a second Stop harmless and keeps -1 away from kill, where it would address every
    // process this one may signal.
    if (m_pid <= 0)
        return;
    ::kill(m_pid, signal);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
}

int RunToEnd(const std::vector<std::string>& argv)
{
    std::vector<std::string> args(argv);
    auto argPointers = Pointers(args);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, args[0].c_str(), nullptr, nullptr, argPointers.data(), environ) != 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    // A program ended by a signal also gives -1; one that exits with 3 gives 3.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFile(const std::string& path)
{
    // A file that can't be opened gives an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& text, unsigned mode)
{
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // mode changes. The explicit chmod is needed because an existing file keeps its old mode and a
    // new one is subject to the umask.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

int OpenDescriptors(const std::string& pid)
{
    int count = 0;
    std::error_code error;
    // Stepping with an error code ends the loop, without throwing, when the process goes away
    // during the listing.
    for (auto entry = std::filesystem::directory_iterator("/proc/" + pid + "/fd", error);
         !error && entry != std::filesystem::directory_iterator(); entry.increment(error))
        ++count;
    return pid == "self" ? count - 1 : count;  // the listing's own descriptor
}

long ResidentKiB(const std::string& pid) { return StatusKiB("VmRSS", pid); }

long StatusKiB(const std::string& field, const std::string& pid)
{
    std::ifstream status("/proc/" + pid + "/status");
    // The colon makes the whole field name match. For "VmRSS:   1234 kB" parsing starts at offset
    // 6, skips the blanks and stops before "kB", giving 1234.
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::atol(line.c_str() + field.size() + 1);
    return 0;
}

int FreeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which asks the kernel to choose one; getsockname then tells which. Nothing
    // reserves it after the close, and 0 is returned on failure.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

bool WaitForLoopbackPort(int port)
{
    // 600 tries with 50 ms between them give a server about 30 seconds. Each try takes a new
    // socket, because one whose connect failed can't be reused portably.
    for (int attempt = 0; attempt < 600; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (connected)
            return true;
        SleepMilliseconds(50);
    }
    return false;
}

PrivateSessionBus::PrivateSessionBus(const TempFolder& root)
{
    const std::string folder = root.Sub("bus");
    const std::string config = folder + "/session.conf";
    WriteFile(config,
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>session</type><listen>unix:dir=" +
                  folder +
                  "</listen><auth>EXTERNAL</auth>"
                  "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                  "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    // With --nofork the daemon remains the direct child, so Stop reaches it. It prints its address
    // once it is listening, so reading that line also serves as the readiness wait.
    if (!m_process.StartReadingFirstLine({"dbus-daemon", "--config-file=" + config, "--print-address=1", "--nofork"},
                                         m_address))
        m_address.clear();
}

bool UseSessionBus(const std::string& address)
{
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // GLib shares one session connection per process and returns the existing one while it is
    // alive, so call this before other code opens the bus.
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!connection)
        return false;
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    // Held until the process ends, so the shared connection keeps this setting.
    static GDBusConnection* kept = nullptr;
    // Each call gets its own reference, so the earlier one is dropped only after the new one is
    // held; the shared connection never falls to zero references in between.
    if (kept)
        g_object_unref(kept);
    kept = connection;
    return true;
}

bool WaitForBusName(const std::string& name)
{
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!connection)
        return false;
    bool owned = false;
    for (int attempt = 0; attempt < 600 && !owned; ++attempt) {
        // A failed call gives a null reply and counts as not owned yet, so it is simply tried
        // again.
        GVariant* reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply) {
            // The "b" format writes a gboolean, which is as wide as an int, so a plain bool would
            // be too small here.
            gboolean has = FALSE;
            g_variant_get(reply, "(b)", &has);
            g_variant_unref(reply);
            owned = has;
        }
        if (!owned)
            SleepMilliseconds(50);
    }
    g_object_unref(connection);
    return owned;
}

}  // namespace vntest
