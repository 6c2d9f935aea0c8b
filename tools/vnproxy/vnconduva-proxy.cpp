// Holds a local proxy of the VnConduva server open for programs that speak HTTP through a proxy
// but not D-Bus: either until it is stopped (printing the proxy's URL), or for the life of one
// command that gets the proxy in its environment.
#include "client/VnConduvaClient.h"
#include "client/VnWebProxyClient.h"
#include "tools/common/VnServerReach.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kUsage =
    "Usage: vnconduva-proxy [-b] [-- COMMAND [ARGUMENT...]]\n"
    "Opens a local HTTP proxy of the VnConduva server on 127.0.0.1: HTTP and HTTPS (CONNECT) go\n"
    "through the user's proxy settings and credentials.\n"
    "Without a command, prints the proxy's URL and holds it until interrupted (SIGINT, SIGTERM).\n"
    "With a command, runs it with http_proxy, https_proxy, HTTP_PROXY and HTTPS_PROXY set to the\n"
    "proxy, and ends with the command's exit status.\n"
    "  -b, --background   no dialogs (background session)\n"
    "  -V, --version      the tool's version\n"
    "  -h, --help         this text\n";

struct Options {
    bool background = false;
    std::vector<char*> command;  // empty: hold the proxy until a signal
};

// 0 to go on, else the exit code to end with (-1 for 0 after --help or --version).
int ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--") == 0) {
            options.command.assign(argv + i + 1, argv + argc);
            if (options.command.empty()) {
                std::fprintf(stderr, "vnconduva-proxy: '--' without a command\n%s", kUsage);
                return 2;
            }
            return 0;
        }
        if (std::strcmp(arg, "-b") == 0 || std::strcmp(arg, "--background") == 0) {
            options.background = true;
        } else if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
            std::fputs(kUsage, stdout);
            return -1;
        } else if (std::strcmp(arg, "-V") == 0 || std::strcmp(arg, "--version") == 0) {
            std::printf("vnconduva-proxy %s\n", VN_VERSION);
            return -1;
        } else {
            std::fprintf(stderr, "vnconduva-proxy: unknown argument '%s'\n%s", arg, kUsage);
            return 2;
        }
    }
    return 0;
}

HRESULT OpenProxy(const Options& options, CVnConduvaClient& access, CVnWebSessionClient& session,
                  CVnWebProxyClient& proxy, std::string& url)
{
    HRESULT hr = CVnConduvaClient::Create(access);
    if (FAILED(hr)) {
        std::fprintf(stderr, "vnconduva-proxy: the server can't be reached: %s (0x%08X)\n",
                     VnTool::DescribeUnreachableServer().c_str(), static_cast<unsigned>(hr));
        return hr;
    }
    const std::int32_t flags = options.background ? 0 : 1;
    std::int32_t port = 0;
    std::string host;
    if (FAILED(hr = access.CreateSession(static_cast<std::uint32_t>(::getpid()), 0, flags, session)) ||
        FAILED(hr = session.CreateProxy(proxy)) || FAILED(hr = proxy.get_LocalHost(host)) ||
        FAILED(hr = proxy.get_LocalPort(port))) {
        std::fprintf(stderr, "vnconduva-proxy: the server did not open a local proxy (0x%08X)\n",
                     static_cast<unsigned>(hr));
        return hr;
    }
    url = "http://" + host + ":" + std::to_string(port);
    return S_OK;
}

// The exit status a shell gives a command: its code, or 128 + the signal that ended it.
int ShellStatus(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int RunCommand(const Options& options, const std::string& url, const sigset_t& handled)
{
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const std::string name = text.substr(0, text.find('='));
        if (name != "http_proxy" && name != "https_proxy" && name != "HTTP_PROXY" && name != "HTTPS_PROXY")
            variables.push_back(text);
    }
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"})
        variables.push_back(std::string(name) + "=" + url);
    std::vector<char*> environment;
    for (std::string& variable : variables)
        environment.push_back(variable.data());
    environment.push_back(nullptr);
    std::vector<char*> argv = options.command;
    argv.push_back(nullptr);

    // The command gets the signal mask and dispositions a shell would give it, not ours.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &handled);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = 0;
    const int error = posix_spawnp(&child, argv[0], nullptr, &attributes, argv.data(), environment.data());
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        std::fprintf(stderr, "vnconduva-proxy: %s: %s\n", argv[0], std::strerror(error));
        return 127;
    }
    // Signals meant for us go on to the command; we end when it does.
    for (;;) {
        int signal = 0;
        sigwait(&handled, &signal);
        if (signal != SIGCHLD) {
            ::kill(child, signal);
            continue;
        }
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child)
            return ShellStatus(status);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (const int code = ParseOptions(argc, argv, options); code != 0)
        return code < 0 ? 0 : code;

    // Blocked before the client library starts its threads, so every thread inherits the mask
    // and only sigwait below takes these signals.
    sigset_t handled;
    sigemptyset(&handled);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGCHLD})
        sigaddset(&handled, signal);
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);

    CVnConduvaClient access;
    CVnWebSessionClient session;
    CVnWebProxyClient proxy;
    std::string url;
    if (FAILED(OpenProxy(options, access, session, proxy, url)))
        return 1;
    if (!options.command.empty())
        return RunCommand(options, url, handled);

    std::printf("%s\n", url.c_str());
    std::fflush(stdout);
    for (int signal = SIGCHLD; signal == SIGCHLD;)
        sigwait(&handled, &signal);
    return 0;
}
