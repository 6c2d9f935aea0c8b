// What the local proxy's and the tunnels' benchmarks share: free ports, child processes (nginx,
// tinyproxy, socat) they start and stop, and an nginx origin serving a scratch folder.
#pragma once

#include "server/localproxy/Socket.h"
#include "tests/localproxy/VnLoopbackClient.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace vnbench {

inline int FreePort()
{
    CSocketServer probe(CSocketServer::Blocking);
    return probe.GetPort();
}

inline void WaitForPort(int port)
{
    for (int i = 0; i < 200; ++i) {
        const int fd = VnConnectLoopback(port);
        if (fd >= 0) {
            ::close(fd);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

// Benchmarks hold thousands of sockets at once.
inline void RaiseFileLimit()
{
    rlimit files {};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
}

// A child process, ended with SIGTERM when the object goes.
class Process {
public:
    explicit Process(std::vector<std::string> args)
    {
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
    }
    ~Process()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

private:
    pid_t pid_ = -1;
};

// A private folder under /tmp that every child can read, removed with the object.
class ScratchFolder {
public:
    explicit ScratchFolder(const char* prefix)
    {
        std::string pattern = std::string("/tmp/") + prefix + ".XXXXXX";
        path_ = ::mkdtemp(pattern.data());
        std::filesystem::permissions(path_, std::filesystem::perms::all);
    }
    ~ScratchFolder() { std::filesystem::remove_all(path_); }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// nginx on 127.0.0.1 serving the files of a folder, started and stopped with the object.
class NginxOrigin {
public:
    explicit NginxOrigin(const std::string& folder) : port_(FreePort())
    {
        std::ofstream(folder + "/nginx.conf")
            << "daemon off; worker_processes 1; pid " << folder << "/nginx.pid; error_log " << folder
            << "/error.log;\n"
            << "events { worker_connections 8192; }\n"
            << "http { access_log off; keepalive_requests 100000; sendfile on; server { listen 127.0.0.1:" << port_
            << "; root " << folder << "; } }\n";
        process_ = std::make_unique<Process>(std::vector<std::string> {"nginx", "-c", folder + "/nginx.conf", "-p", folder});
        WaitForPort(port_);
    }
    int port() const { return port_; }

private:
    int port_;
    std::unique_ptr<Process> process_;
};

}  // namespace vnbench
