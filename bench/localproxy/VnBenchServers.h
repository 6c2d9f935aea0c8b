// What the local proxy's and the tunnels' benchmarks share beyond the test helpers: a higher
// open-file limit and an nginx origin serving a scratch folder.
#pragma once

#include "tests/credentials/VnCredentialsTestSupport.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>

namespace vnbench {

// Benchmarks hold thousands of sockets at once.
inline void RaiseFileLimit()
{
    rlimit files {};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
}

// A scratch folder that nginx's workers, tinyproxy and socat may read too.
inline std::string OpenScratchFolder(const vntest::TempFolder& folder)
{
    std::filesystem::permissions(folder.Path(), std::filesystem::perms::all);
    return folder.Path();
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
