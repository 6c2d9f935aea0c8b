// What the benchmarks of the local proxy, the tunnels and the figures through the bus share beyond
// the test helpers: their scratch folder, an nginx origin serving it, tinyproxy, wrk's rate through
// a proxy, and the count of held connections served.
#pragma once

#include "tests/credentials/VnCredentialsTestSupport.h"
#include "tests/localproxy/VnLoopbackClient.h"

#include <cstdio>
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

// tinyproxy on 127.0.0.1 open to local clients, started and stopped with the object.
class Tinyproxy {
public:
    explicit Tinyproxy(const std::string& folder) : port_(vntest::FreeLoopbackPort())
    {
        std::ofstream(folder + "/tinyproxy.conf") << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 1024\n"
                                                  << "Allow 127.0.0.1\nLogLevel Critical\n";
        if (process_.Start({"tinyproxy", "-d", "-c", folder + "/tinyproxy.conf"}))
            vntest::WaitForLoopbackPort(port_);
    }
    int port() const { return port_; }

private:
    int port_;
    vntest::ChildProcess process_;
};

// Requests per second that wrk (two threads, absolute-URI requests for the origin's 1 KiB
// index.html) gets answered with 2xx or 3xx through the proxy on proxyPort in the given seconds;
// 0 when wrk failed.
inline double WrkRequestsPerSecond(int proxyPort, int originPort, int connections, const std::string& folder,
                                   int seconds = 5)
{
    const std::string script = folder + "/proxy.lua";
    std::ofstream(script) << "request = function() return wrk.format('GET', 'http://127.0.0.1:" << originPort
                          << "/index.html', {Host='127.0.0.1:" << originPort << "'}) end\n";
    const std::string command = "wrk -t2 -c" + std::to_string(connections) + " -d" + std::to_string(seconds) +
                                "s --timeout 5s -s " + script + " http://127.0.0.1:" + std::to_string(proxyPort) +
                                "/ 2>&1";
    FILE* out = ::popen(command.c_str(), "r");
    double rate = 0, requests = 0, failed = 0;
    char line[512];
    while (out && std::fgets(line, sizeof line, out)) {
        std::sscanf(line, "Requests/sec: %lf", &rate);
        std::sscanf(line, " %lf requests in", &requests);
        std::sscanf(line, " Non-2xx or 3xx responses: %lf", &failed);
    }
    if (out)
        ::pclose(out);
    return requests > 0 ? rate * (requests - failed) / requests : 0.0;
}

}  // namespace vnbench
