// Requests per second through the local proxy against tinyproxy forwarding to the same nginx
// origin, at 16 and 256 connections (wrk, absolute-URI requests), and how many of 1000
// connections held open at once the proxy serves. Prints figures; asserts nothing.
#include "bench/localproxy/VnBenchServers.h"
#include "server/localproxy/VnWebProxy.h"
#include "tests/localproxy/VnLoopbackClient.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {


// Opens the connections first, then sends one request on each and counts the answers.
int ServedOfHeldConnections(int proxyPort, int originPort, int count)
{
    std::vector<int> clients;
    for (int i = 0; i < count; ++i)
        if (const int fd = VnConnectLoopback(proxyPort); fd >= 0)
            clients.push_back(fd);
    return vnbench::CountServed(clients, "GET http://127.0.0.1:" + std::to_string(originPort) +
                                             "/index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// Connections one after the other from four threads, each with one request that closes it.
int ServeConnections(int proxyPort, int originPort, int count)
{
    const std::string request = "GET http://127.0.0.1:" + std::to_string(originPort) +
                                "/index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::atomic<int> served {0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&, w] {
            for (int i = w; i < count; i += 4) {
                const int fd = VnConnectLoopback(proxyPort);
                if (fd < 0)
                    continue;
                ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                served += VnReadAtLeast(fd, std::string::npos).rfind("HTTP/1.1 200", 0) == 0 ? 1 : 0;
                ::close(fd);
            }
        });
    for (auto& worker : workers)
        worker.join();
    return served;
}

}  // namespace

int main()
{
    const vntest::TempFolder scratch;
    const std::string folder = vnbench::PrepareScratchFolder(scratch);
    vnbench::NginxOrigin nginx(folder);
    const int originPort = nginx.port();

    const vnbench::Tinyproxy tinyproxy(folder);
    const int tinyPort = tinyproxy.port();

    CConfigData direct = CConfigData::Defaults();
    direct.m_UseSystemProxy = false;
    auto proxy = CVnWebProxy::Create();
    proxy->Start(direct, 0);
    std::int32_t proxyPort = 0;
    proxy->get_LocalPort(proxyPort);

    std::printf("%-28s %14s %14s %8s\n", "requests per second", "local proxy", "tinyproxy", "ratio");
    for (int connections : {16, 256}) {
        const double ours = vnbench::WrkRequestsPerSecond(proxyPort, originPort, connections, folder);
        const double theirs = vnbench::WrkRequestsPerSecond(tinyPort, originPort, connections, folder);
        std::printf("%-28s %14.0f %14.0f %8.2f\n", (std::to_string(connections) + " connections").c_str(), ours, theirs,
                    theirs > 0 ? ours / theirs : 0.0);
    }
    std::printf("held open and served: %d of 1000\n", ServedOfHeldConnections(proxyPort, originPort, 1000));

    // Ended connections give their descriptors back; memory settles instead of growing.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int descriptorsBefore = vntest::OpenDescriptors();
    const long residentBefore = vntest::ResidentKiB();
    const int served = ServeConnections(proxyPort, originPort, 10000);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("10000 connections, %d served: descriptors %d -> %d, RSS %ld -> %ld KiB\n", served, descriptorsBefore,
                vntest::OpenDescriptors(), residentBefore, vntest::ResidentKiB());
    proxy.reset();
    return 0;
}
