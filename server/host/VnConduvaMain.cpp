// Process entry of VnConduva.
#include "server/host/VnConduvaModule.h"
#include "server/host/VnSubsystemWiring.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

// Sessions start programs with a soft limit of 1024 descriptors. The server holds a socket or more
// for every local-proxy connection and tunnel and waits with poll and epoll, never select, so it
// takes what the hard limit allows.
void RaiseOpenFileLimit()
{
    rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
}

// The main loop owns GLib's default main context for the life of the process. Qt's GLib event
// dispatcher would make the dialogs' thread wait for that same context, which it never gets (the
// dialog takes no input and its call never returns), and would attach Qt's event sources to it, so
// the main loop would run Qt's events on the wrong thread. Qt's own Unix dispatcher needs nothing
// of ours. Set before any thread exists: the environment is not safe to change while others read it.
void KeepDialogsOffTheMainContext() { ::setenv("QT_NO_GLIB", "1", 1); }

// The process holds proxy and server passwords in memory: no core file, and no other process of
// the same user may read its memory (/proc/<pid>/mem, ptrace). Root keeps its access.
void KeepSecretsOutOfCoreFiles() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

std::atomic<void (*)(int)> g_exitGuard{nullptr};

}  // namespace

// The dialogs module sets a guard that exit() calls first: Qt's X11 platform plugin calls exit()
// from the dialogs' thread when the display goes away, and the guard keeps that thread (and the
// process) from ending; it returns for any other caller.
extern "C" void VnSetExitGuard(void (*guard)(int)) { g_exitGuard = guard; }

extern "C" void exit(int status) noexcept
{
    if (void (*guard)(int) = g_exitGuard.load())
        guard(status);
    using Exit = void (*)(int);
    static const auto realExit = reinterpret_cast<Exit>(::dlsym(RTLD_NEXT, "exit"));
    realExit(status);
    ::_exit(status);  // not reached
}

int main(int argc, char** argv)
{
    KeepSecretsOutOfCoreFiles();
    KeepDialogsOffTheMainContext();
    RaiseOpenFileLimit();
    VnConnectSubsystems();
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return CVnConduvaModule::Instance().Main(arguments);
}
