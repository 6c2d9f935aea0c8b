// Process entry of VnConduva.
#include "server/host/VnConduvaModule.h"
#include "server/host/VnSubsystemWiring.h"

#include <string>
#include <sys/resource.h>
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

}  // namespace

int main(int argc, char** argv)
{
    RaiseOpenFileLimit();
    VnConnectSubsystems();
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return CVnConduvaModule::Instance().Main(arguments);
}
