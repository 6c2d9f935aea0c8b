// Relay throughput of tunnels against socat (8 KiB and 256 KiB blocks) relaying the same traffic
// from the same nginx origin in the same run: one tunnel carrying one large response, and 100 tunnels carrying a response
// each at once; then how many tunnels held open at once carry a request and its answer. Each
// figure is the median of three rounds, ours and socat's taking turns. Prints figures; asserts
// nothing.
#include "bench/localproxy/VnBenchServers.h"
#include "server/localproxy/VnConduvaTunnelManager.h"
#include "server/localproxy/VnWebTunnel.h"
#include "tests/localproxy/VnLoopbackClient.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uintmax_t kLargeFile = 1024ull * 1024 * 1024;
constexpr std::uintmax_t kConcurrentFile = 16ull * 1024 * 1024;
constexpr int kConcurrentTunnels = 100;
constexpr int kHeldTunnels = 1000;
constexpr int kRounds = 3;

std::string Request(const std::string& path)
{
    return "GET /" + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
}

// Sends the request and reads until the origin closes; the bytes that came.
std::uintmax_t Fetch(int port, const std::string& path)
{
    const int fd = VnConnectLoopback(port);
    if (fd < 0)
        return 0;
    const std::string request = Request(path);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::uintmax_t total = 0;
    std::vector<char> buffer(256 * 1024);
    for (ssize_t n; (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;)
        total += static_cast<std::uintmax_t>(n);
    ::close(fd);
    return total;
}

// MB/s over every fetch: one client thread per port, all at once.
double RelayRate(const std::vector<int>& ports, const std::string& path)
{
    std::vector<std::uintmax_t> bytes(ports.size());
    const auto start = std::chrono::steady_clock::now();
    {
        std::vector<std::jthread> clients;
        for (std::size_t i = 0; i < ports.size(); ++i)
            clients.emplace_back([&, i] { bytes[i] = Fetch(ports[i], path); });
    }
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    std::uintmax_t total = 0;
    for (auto b : bytes)
        total += b;
    return static_cast<double>(total) / 1e6 / seconds.count();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

CConfigData Direct()
{
    CConfigData data = CConfigData::Defaults();
    data.m_UseSystemProxy = false;
    data.m_ProxyMode = ProxyNone;
    return data;
}

std::vector<std::shared_ptr<CVnWebTunnel>> OpenTunnels(int count, int originPort)
{
    std::vector<std::shared_ptr<CVnWebTunnel>> tunnels;
    for (int i = 0; i < count; ++i) {
        auto tunnel = CVnWebTunnel::Create();
        if (tunnel && tunnel->Start("127.0.0.1", originPort, Direct(), 0) == S_OK)
            tunnels.push_back(std::move(tunnel));
    }
    return tunnels;
}

std::vector<int> LocalPorts(const std::vector<std::shared_ptr<CVnWebTunnel>>& tunnels)
{
    std::vector<int> ports;
    for (const auto& tunnel : tunnels) {
        std::int32_t port = 0;
        tunnel->get_LocalPort(port);
        ports.push_back(port);
    }
    return ports;
}

// socat as it comes (8 KiB blocks), and with blocks as large as a tunnel direction's buffer.
struct SocatPorts {
    int plain;
    int largeBlocks;
};

void CompareWithSocat(const char* label, const std::vector<int>& tunnelPorts, SocatPorts socat, const std::string& path)
{
    std::vector<double> ours, plain, large;
    for (int round = 0; round < kRounds; ++round) {
        ours.push_back(RelayRate(tunnelPorts, path));
        plain.push_back(RelayRate(std::vector<int>(tunnelPorts.size(), socat.plain), path));
        large.push_back(RelayRate(std::vector<int>(tunnelPorts.size(), socat.largeBlocks), path));
    }
    const double a = Median(ours), b = Median(plain), c = Median(large);
    std::printf("%-34s %10.0f %10.0f %10.0f %8.2f %8.2f\n", label, a, b, c, b > 0 ? a / b : 0.0, c > 0 ? a / c : 0.0);
}

void StartSocat(vntest::ChildProcess& socat, int port, int originPort, const char* options)
{
    if (socat.Start({"socat", options,
                     "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,fork,reuseaddr,backlog=1024",
                     "TCP:127.0.0.1:" + std::to_string(originPort)}))
        vntest::WaitForLoopbackPort(port);
}

// Connects a client to every tunnel first, then sends a request on each and counts the answers.
int ServedOfHeldTunnels(const std::vector<int>& ports)
{
    std::vector<int> clients;
    for (int port : ports)
        if (const int fd = VnConnectLoopback(port); fd >= 0)
            clients.push_back(fd);
    for (int i = 0; i < 500 && CVnConduvaTunnelManager::GetInstance().LinkCount() < clients.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return vnbench::CountServed(clients, Request("index.html"));
}

}  // namespace

int main()
{
    const vntest::TempFolder scratch;
    const std::string folder = vnbench::PrepareScratchFolder(scratch);
    // Sparse files: nginx sends them with sendfile, so the origin costs little of the machine.
    std::ofstream(folder + "/large.bin").close();
    std::filesystem::resize_file(folder + "/large.bin", kLargeFile);
    std::ofstream(folder + "/concurrent.bin").close();
    std::filesystem::resize_file(folder + "/concurrent.bin", kConcurrentFile);
    vnbench::NginxOrigin nginx(folder);

    const SocatPorts socatPorts {vntest::FreeLoopbackPort(), vntest::FreeLoopbackPort()};
    vntest::ChildProcess socat, socatLarge;
    StartSocat(socat, socatPorts.plain, nginx.port(), "-b8192");
    StartSocat(socatLarge, socatPorts.largeBlocks, nginx.port(), "-b262144");

    std::printf("%-34s %10s %10s %10s %8s %8s\n", "relay MB/s (median of 3)", "tunnels", "socat", "socat -b", "ratio",
                "ratio -b");
    {
        const auto one = OpenTunnels(1, nginx.port());
        CompareWithSocat("1 tunnel, 1 GiB", LocalPorts(one), socatPorts, "large.bin");
    }
    {
        const auto many = OpenTunnels(kConcurrentTunnels, nginx.port());
        CompareWithSocat("100 tunnels at once, 16 MiB each", LocalPorts(many), socatPorts, "concurrent.bin");
    }
    const auto held = OpenTunnels(kHeldTunnels, nginx.port());
    std::printf("tunnels held open and served: %d of %d\n", ServedOfHeldTunnels(LocalPorts(held)), kHeldTunnels);
    return 0;
}
