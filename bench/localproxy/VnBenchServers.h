// What the local proxy's and the tunnels' benchmarks share beyond the test helpers: their scratch
// folder, an nginx origin serving it, and the count of held connections served.
#pragma once

#include "tests/credentials/VnCredentialsTestSupport.h"
#include "tests/localproxy/VnLoopbackClient.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace vnbench {

// Makes the scratch folder the one setting both benchmarks run in: readable by nginx's workers,
// tinyproxy and socat, the server's roaming folder (its log goes there), and nginx's root with a
// 1 KiB index.html. Benchmarks hold thousands of sockets at once, so the file limit goes up too.
inline std::string PrepareScratchFolder(const vntest::TempFolder& scratch)
{
    rlimit files {};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    const std::string& folder = scratch.Path();
    std::filesystem::permissions(folder, std::filesystem::perms::all);
    ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    std::ofstream(folder + "/index.html") << std::string(1024, 'x');
    return folder;
}

// Sends the request on every held connection and counts those answered with 200; closes them.
inline int CountServed(const std::vector<int>& clients, const std::string& request)
{
    for (int fd : clients)
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    int served = 0;
    for (int fd : clients) {
        served += VnReadAtLeast(fd, 12, 20000).rfind("HTTP/1.1 200", 0) == 0 ? 1 : 0;
        ::close(fd);
    }
    return served;
}

// nginx on 127.0.0.1 serving the files of a folder, started and stopped with the object.
class NginxOrigin {
public:
    explicit NginxOrigin(const std::string& folder) : port_(vntest::FreeLoopbackPort())
    {
        std::ofstream(folder + "/nginx.conf")
            << "daemon off; worker_processes 1; pid " << folder << "/nginx.pid; error_log " << folder
            << "/error.log;\n"
            << "events { worker_connections 8192; }\n"
            << "http { access_log off; keepalive_requests 100000; sendfile on; server { listen 127.0.0.1:" << port_
            << "; root " << folder << "; } }\n";
        if (process_.Start({"nginx", "-c", folder + "/nginx.conf", "-p", folder}))
            vntest::WaitForLoopbackPort(port_);
    }
    int port() const { return port_; }

private:
    int port_;
    vntest::ChildProcess process_;
};

}  // namespace vnbench
