// The figures a client meets, measured from outside through the client library against the real server
// process (a private dbus-daemon activates the build's VnConduva), each beside its peer measured
// in the same run: a 1 KiB GET with one long-lived client (libcurl with a new handle), a 256 MiB
// download with vnfetch (curl -o /dev/null) and the server's memory meanwhile (curl's peak RSS),
// the local proxy's requests per second with 1 KiB answers at 16 and 256 connections (tinyproxy,
// squid) and 1000 connections held open with one request each (squid). nginx is the origin.
// Every figure is the median of VN_BENCH_ROUNDS rounds (5), ours and the peer taking turns which
// goes first. Prints a table; asserts nothing.
#include "bench/e2e/VnCurlGet.h"
#include "bench/localproxy/VnBenchServers.h"
#include "client/VnConduvaClient.h"
#include "tests/credentials/VnTestSquid.h"
#include "tests/localproxy/VnLoopbackClient.h"
#include "tests/support/VnTestBus.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <functional>
#include <optional>
#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <tuple>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uintmax_t kDownloadBytes = 256ull * 1024 * 1024;
constexpr int kSmallGets = 100;           // per round and side
constexpr int kHeldConnections = 1000;
constexpr std::uintmax_t kRelayBytes = 1024ull * 1024 * 1024;  // through one CONNECT tunnel
constexpr int kWrkSeconds = 2;
constexpr int kChildSeconds = 120;        // a download that takes longer is stopped
constexpr int kHeldAnswerSeconds = 30;    // how long held connections may wait for their answers

// Set by SIGTERM or SIGINT: the run ends after the step under way, and everything it started is
// stopped on the way out.
volatile std::sig_atomic_t stopRequested = 0;

extern "C" void RequestStop(int) { stopRequested = 1; }

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int Rounds()
{
    const char* text = std::getenv("VN_BENCH_ROUNDS");
    const int rounds = text ? std::atoi(text) : 5;
    return std::clamp(rounds, 1, 50);
}

// VN_BENCH_PARTS: a comma-separated choice of "get", "download", "proxy", "held", "connect"; all
// when unset.
bool Wanted(const char* part)
{
    const char* parts = std::getenv("VN_BENCH_PARTS");
    return parts == nullptr || *parts == '\0' || ("," + std::string(parts) + ",").find("," + std::string(part) + ",") != std::string::npos;
}

// One figure: the values of each round for us and the peer, and how to show them.
struct Figure {
    std::string what;
    std::string peer;
    std::string unit;      // "us", "s", "MiB", "req/s", "ms"
    std::string goal;
    bool ratio = true;     // false: ours and the peer's are different quantities
    std::vector<double> ours;
    std::vector<double> theirs;
};

// Three significant digits at most below 1000, whole numbers above; with the unit if one is given.
std::string Shown(double value, const std::string& unit)
{
    char text[64];
    std::snprintf(text, sizeof text, value < 1000 ? "%.3g" : "%.0f", value);
    return unit.empty() ? text : std::string(text) + " " + unit;
}

void PrintTable(const std::vector<Figure>& figures)
{
    std::printf("\n%-48s %12s   %-22s %12s %8s   %s\n", "figure (median)", "VnConduva", "peer", "peer figure", "ratio",
                "goal");
    for (const Figure& f : figures) {
        const double ours = Median(f.ours), theirs = Median(f.theirs);
        char ratio[32] = "-";
        if (f.ratio && theirs > 0)
            std::snprintf(ratio, sizeof ratio, "%.2fx", ours / theirs);
        std::printf("%-48s %12s   %-22s %12s %8s   %s\n", f.what.c_str(), Shown(ours, f.unit).c_str(), f.peer.c_str(),
                    Shown(theirs, f.unit).c_str(), ratio, f.goal.c_str());
    }
    std::printf("\nevery round, VnConduva / peer:\n");
    for (const Figure& f : figures) {
        std::string ours, theirs;
        for (double value : f.ours)
            ours += " " + Shown(value, "");
        for (double value : f.theirs)
            theirs += " " + Shown(value, "");
        std::printf("  %-48s %-22s%s /%s\n", f.what.c_str(), f.peer.c_str(), ours.c_str(), theirs.c_str());
    }
}

// A program run to its end (stopped after a bound): how long it took, whether it exited with 0,
// and its peak resident memory.
struct Run {
    bool ok = false;
    double seconds = 0;
    double peakMiB = 0;
};

Run RunTimed(const std::vector<std::string>& argv)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    Run run;
    pid_t pid = -1;
    const auto start = Clock::now();
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return run;
    // Waits on a descriptor of the process: the end is seen at once, and a hung one is stopped.
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    pollfd ended {handle, POLLIN, 0};
    if (handle < 0 || ::poll(&ended, 1, kChildSeconds * 1000) != 1)
        ::kill(pid, SIGKILL);
    int status = 0;
    rusage usage {};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    run.seconds = Seconds(Clock::now() - start);
    if (handle >= 0)
        ::close(handle);
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return run;
}

double StatusMiB(pid_t pid, const std::string& field)
{
    return static_cast<double>(vntest::StatusKiB(field, std::to_string(pid))) / 1024.0;
}

// Starts the process's peak resident memory anew (VmHWM); false where the kernel refuses.
bool ResetPeakMemory(pid_t pid)
{
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

// The server's side: one client with its access object and a background session over direct
// settings, made as applications make it (on the server's direct socket unless VN_CLIENT_DIRECT=0).
class BusClient {
public:
    BusClient()
    {
        ok_ = SUCCEEDED(CVnConduvaClient::Create(access_)) &&
              SUCCEEDED(access_.SetConfigurationValue("proxy/useSystemProxy", "false")) &&
              SUCCEEDED(access_.SetConfigurationValue("proxy/mode", "0")) &&
              SUCCEEDED(access_.CreateSession(static_cast<std::uint32_t>(::getpid()), 0, 0, session_));
    }
    bool ok() const { return ok_; }
    const CVnWebSessionClient& session() const { return session_; }

private:
    CVnConduvaClient access_;
    CVnWebSessionClient session_;
    bool ok_ = false;
};

// A GET as a client makes it: request, Execute, the result's stream read until it comes back
// empty, and every object released. The body's length; -1 when a call failed.
long GetThroughBus(const CVnWebSessionClient& session, const std::string& url)
{
    CVnWebRequestClient request;
    CVnWebResultClient result;
    CVnStreamClient body;
    if (FAILED(session.CreateWebRequest(url, "GET", request)) || FAILED(request.Execute(result)) ||
        FAILED(result.get_DataStream(body)))
        return -1;
    long length = 0;
    for (VnBytes block;;) {
        if (FAILED(body.Read(65536, block)))
            return -1;
        if (block.empty())
            return length;
        length += static_cast<long>(block.size());
    }
}

// The median time of one GET in microseconds over a batch; 0 when any GET didn't bring 1 KiB.
double MedianGetMicroseconds(const std::function<long()>& get)
{
    std::vector<double> times;
    for (int i = 0; i < kSmallGets; ++i) {
        const auto start = Clock::now();
        if (get() != 1024)
            return 0;
        times.push_back(Seconds(Clock::now() - start) * 1e6);
    }
    return Median(times);
}

// Opens the connections, then sends one request on each and waits (bounded) until every one has
// its status line or has ended: the milliseconds from the first connect to the last answer, and
// how many were answered with 200.
std::pair<double, int> HeldConnections(int proxyPort, int originPort)
{
    const std::string request = "GET http://127.0.0.1:" + std::to_string(originPort) +
                                "/index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const auto start = Clock::now();
    std::vector<pollfd> waiting;
    for (int i = 0; i < kHeldConnections; ++i)
        if (const int fd = VnConnectLoopback(proxyPort); fd >= 0)
            waiting.push_back({fd, POLLIN, 0});
    for (const pollfd& client : waiting)
        ::send(client.fd, request.data(), request.size(), MSG_NOSIGNAL);
    int served = 0;
    auto last = start;
    const auto deadline = start + std::chrono::seconds(kHeldAnswerSeconds);
    std::vector<std::string> answers(waiting.size());
    std::vector<std::size_t> index(waiting.size());  // of each waiting connection in answers
    for (std::size_t i = 0; i < index.size(); ++i)
        index[i] = i;
    std::vector<int> done;  // descriptors to close
    while (!waiting.empty() && Clock::now() < deadline && !stopRequested) {
        if (::poll(waiting.data(), waiting.size(), 1000) <= 0)
            continue;
        for (std::size_t k = waiting.size(); k-- > 0;) {
            if (waiting[k].revents == 0)
                continue;
            std::string& answer = answers[index[k]];
            char buffer[4096];
            const ssize_t n = ::recv(waiting[k].fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                answer.append(buffer, static_cast<std::size_t>(n));
            if (answer.size() < 12 && (n > 0 || (n < 0 && errno == EAGAIN)))
                continue;
            served += answer.rfind("HTTP/1.1 200", 0) == 0 || answer.rfind("HTTP/1.0 200", 0) == 0 ? 1 : 0;
            last = Clock::now();
            done.push_back(waiting[k].fd);
            waiting[k] = waiting.back();
            waiting.pop_back();
            index[k] = index.back();
            index.pop_back();
        }
    }
    for (const pollfd& client : waiting)
        done.push_back(client.fd);
    for (int fd : done)
        ::close(fd);
    return {Seconds(last - start) * 1000.0, served};
}

// A connection to the proxy with a tunnel to the origin's port; -1 when the proxy refused it.
// Without a proxy (socat's relay, which leads to the origin already) the plain connection.
int OpenTunnel(int proxyPort, int originPort, bool sendConnect = true)
{
    const int fd = VnConnectLoopback(proxyPort);
    if (fd < 0 || !sendConnect)
        return fd;
    const std::string request = "CONNECT 127.0.0.1:" + std::to_string(originPort) +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(originPort) + "\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // The answer's head, byte by byte: what follows it belongs to the tunnel.
    std::string head;
    char c = 0;
    pollfd wait{fd, POLLIN, 0};
    while (head.find("\r\n\r\n") == std::string::npos && ::poll(&wait, 1, kHeldAnswerSeconds * 1000) > 0 &&
           ::recv(fd, &c, 1, 0) == 1)
        head += c;
    if (head.find(" 200") == std::string::npos) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// MB/s of a download of the whole file through a tunnel (or socat's relay); 0 when it failed.
double RelayMegabytesPerSecond(int port, int originPort, const std::string& path, std::uintmax_t size, bool sendConnect)
{
    const auto start = Clock::now();
    const int fd = OpenTunnel(port, originPort, sendConnect);
    if (fd < 0)
        return 0;
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::uintmax_t received = 0;
    std::vector<char> buffer(1 << 20);
    for (ssize_t n; (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0 && !stopRequested;)
        received += static_cast<std::uintmax_t>(n);
    ::close(fd);
    const double seconds = Seconds(Clock::now() - start);
    return received >= size ? static_cast<double>(size) / 1e6 / seconds : 0;
}

// Opens tunnels one after the other, each asked for a page and held open; the time until the
// last answer has come, and how many answered 200.
std::pair<double, int> HeldTunnels(int proxyPort, int originPort)
{
    const std::string request = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const auto start = Clock::now();
    std::vector<int> held;
    int served = 0;
    for (int i = 0; i < kHeldConnections && !stopRequested; ++i) {
        const int fd = OpenTunnel(proxyPort, originPort);
        if (fd < 0)
            continue;
        held.push_back(fd);
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char answer[16] = {};
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, kHeldAnswerSeconds * 1000) > 0 && ::recv(fd, answer, 12, MSG_WAITALL) == 12 &&
            std::string(answer).rfind("HTTP/1.1 200", 0) == 0)
            ++served;
    }
    const double ms = Seconds(Clock::now() - start) * 1000.0;
    for (int fd : held)
        ::close(fd);
    return {ms, served};
}

// Runs ours and the peer's measurement, alternating which goes first from round to round.
void Interleaved(int round, Figure& figure, const std::function<double()>& ours, const std::function<double()>& theirs)
{
    if (stopRequested)
        return;
    if (round % 2 == 0) {
        figure.ours.push_back(ours());
        figure.theirs.push_back(theirs());
    } else {
        figure.theirs.push_back(theirs());
        figure.ours.push_back(ours());
    }
}

// User and system CPU time the process has used, in seconds.
double CpuSeconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string skipped;
    for (int i = 0; i < 11; ++i)  // state to cmajflt
        fields >> skipped;
    double user = 0, system = 0;
    fields >> user >> system;
    return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return one + " " + five;
}

}  // namespace

int main()
{
    std::signal(SIGTERM, RequestStop);
    std::signal(SIGINT, RequestStop);
    const vntest::TempFolder scratch;
    const std::string folder = vnbench::PrepareScratchFolder(scratch);
    std::ofstream(folder + "/large.bin").close();
    std::filesystem::resize_file(folder + "/large.bin", kDownloadBytes);  // sparse: cheap for nginx
    std::ofstream(folder + "/relay.bin").close();
    std::filesystem::resize_file(folder + "/relay.bin", kRelayBytes);
    const vnbench::NginxOrigin nginx(folder);
    const vnbench::Tinyproxy tinyproxy(folder);
    const vntest::TempFolder squidFolder;
    const vntest::TestSquid squid(squidFolder.Path(), {});
    const std::string small = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/index.html";
    const std::string large = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/large.bin";

    CVnTestBus bus;
    const BusClient client;
    const std::optional<pid_t> server = bus.ServerPid();
    if (!client.ok() || !server || !squid.Ready()) {
        std::fprintf(stderr, "bench_bus: the server (%s) or squid (%s) did not come up\n", client.ok() ? "up" : "down",
                     squid.Ready() ? "up" : "down");
        return 1;
    }
    CVnWebProxyClient proxy;
    std::int32_t proxyPort = 0;
    if (FAILED(client.session().CreateProxy(proxy)) || FAILED(proxy.get_LocalPort(proxyPort))) {
        std::fprintf(stderr, "bench_bus: CreateProxy failed\n");
        return 1;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const int rounds = Rounds();
    std::printf("VnConduva pid %d, %d rounds, load average at the start %s\n", static_cast<int>(*server), rounds,
                LoadAverage().c_str());
    std::fflush(stdout);
    GetThroughBus(client.session(), small);  // the first request sets up what later ones reuse
    // The first read of the sparse file fills nginx's page cache; no measured download pays for it.
    if (Wanted("download"))
        RunTimed({"curl", "-s", "-o", "/dev/null", large});
    if (Wanted("connect"))
        RunTimed({"curl", "-s", "-o", "/dev/null", "http://127.0.0.1:" + std::to_string(nginx.port()) + "/relay.bin"});
    const double serverStartMiB = StatusMiB(*server, "VmRSS");
    const bool peakResets = ResetPeakMemory(*server);

    Figure get{"1 KiB GET through the client library, one client", "libcurl, new handle", "us", "<= 6x"};
    Figure download {"256 MiB download with vnfetch", "curl -o /dev/null", "s", "<= 1.25x"};
    Figure memory {"server memory growth during that download", "curl's peak RSS", "MiB", "<= 16 MiB", false};
    Figure tiny16 {"local proxy, 1 KiB answers, 16 connections", "tinyproxy", "req/s", ">= 1.2x"};
    Figure squid16 {"local proxy, 1 KiB answers, 16 connections", "squid", "req/s", ">= 0.6x"};
    Figure tiny256 {"local proxy, 1 KiB answers, 256 connections", "tinyproxy", "req/s", ">= 1.2x"};
    Figure squid256 {"local proxy, 1 KiB answers, 256 connections", "squid", "req/s", ">= 0.6x"};
    Figure held {"1000 connections held open, one request each", "squid", "ms", "<= 1.5x"};
    Figure relayTiny{"CONNECT relay of 1 GiB", "tinyproxy CONNECT", "MB/s", ">= 1.0x"};
    Figure relaySocat{"CONNECT relay of 1 GiB", "socat relay", "MB/s", ">= 0.9x"};
    Figure tunnelsHeld{"1000 CONNECT tunnels opened, used once, held", "squid", "ms", "<= 1.5x"};
    int tunnelsServed = 0, squidTunnelsServed = 0;
    const int socatPort = vntest::FreeLoopbackPort();
    vntest::ChildProcess socat;
    if (Wanted("connect"))
        socat.Start({"socat", "TCP-LISTEN:" + std::to_string(socatPort) + ",bind=127.0.0.1,fork,reuseaddr",
                     "TCP:127.0.0.1:" + std::to_string(nginx.port())});
    std::vector<double> vnfetchPeak, cpu16, cpu256;  // the server's CPU time per proxied request, us
    int heldServed = 0, squidServed = 0, failedDownloads = 0;

    for (int round = 0; round < rounds && !stopRequested; ++round) {
        if (Wanted("get"))
            Interleaved(round, get, [&] { return MedianGetMicroseconds([&] { return GetThroughBus(client.session(), small); }); },
                    [&] { return MedianGetMicroseconds([&] { return vnbench::GetWithNewCurlHandle(small); }); });
        if (Wanted("download"))
            Interleaved(
            round, download,
            [&] {
                const double before = StatusMiB(*server, "VmRSS");
                ResetPeakMemory(*server);
                const Run run = RunTimed({VN_BENCH_VNFETCH, "-s", "-b", "-o", "/dev/null", large});
                memory.ours.push_back(StatusMiB(*server, "VmHWM") - before);
                vnfetchPeak.push_back(run.peakMiB);
                failedDownloads += run.ok ? 0 : 1;
                return run.seconds;
            },
            [&] {
                const Run run = RunTimed({"curl", "-s", "-f", "--max-time", std::to_string(kChildSeconds), "-o", "/dev/null", large});
                memory.theirs.push_back(run.peakMiB);
                failedDownloads += run.ok ? 0 : 1;
                return run.seconds;
            });
        for (auto [connections, withTiny, withSquid] : {std::tuple {16, &tiny16, &squid16}, std::tuple {256, &tiny256, &squid256}}) {
            if (!Wanted("proxy"))
                break;
            const auto rate = [&, c = connections](int port) {
                return vnbench::WrkRequestsPerSecond(port, nginx.port(), c, folder, kWrkSeconds);
            };
            const auto ours = [&, c = connections] {
                const double cpuBefore = CpuSeconds(*server);
                const double perSecond = rate(proxyPort);
                if (perSecond > 0)
                    (c == 16 ? cpu16 : cpu256).push_back((CpuSeconds(*server) - cpuBefore) * 1e6 / (perSecond * kWrkSeconds));
                return perSecond;
            };
            Interleaved(round, *withTiny, ours, [&] { return rate(tinyproxy.port()); });
            if (!stopRequested) {
                withSquid->ours.push_back(withTiny->ours.back());
                withSquid->theirs.push_back(rate(squid.Port()));
            }
        }
        if (Wanted("held"))
            Interleaved(
            round, held,
            [&] {
                const auto [ms, served] = HeldConnections(proxyPort, nginx.port());
                heldServed = served;
                return ms;
            },
            [&] {
                const auto [ms, served] = HeldConnections(squid.Port(), nginx.port());
                squidServed = served;
                return ms;
            });
        if (Wanted("connect") && vntest::WaitForLoopbackPort(socatPort)) {
            const auto relay = [&](int port, bool sendConnect) {
                return RelayMegabytesPerSecond(port, nginx.port(), "/relay.bin", kRelayBytes, sendConnect);
            };
            Interleaved(
                round, relayTiny, [&] { return relay(proxyPort, true); },
                [&] { return relay(tinyproxy.port(), true); });
            if (!stopRequested) {
                relaySocat.ours.push_back(relay(proxyPort, true));
                relaySocat.theirs.push_back(relay(socatPort, false));
            }
            Interleaved(
                round, tunnelsHeld,
                [&] {
                    const auto [ms, served] = HeldTunnels(proxyPort, nginx.port());
                    tunnelsServed = served;
                    return ms;
                },
                [&] {
                    const auto [ms, served] = HeldTunnels(squid.Port(), nginx.port());
                    squidTunnelsServed = served;
                    return ms;
                });
        }
        std::fprintf(stderr, "round %d of %d done\n", round + 1, rounds);
    }

    PrintTable({get, download, memory, tiny16, squid16, tiny256, squid256, held, relayTiny, relaySocat, tunnelsHeld});
    if (Wanted("connect"))
        std::printf("\nCONNECT tunnels held that answered 200 in the last round: %d of %d (squid %d)\n", tunnelsServed,
                    kHeldConnections, squidTunnelsServed);
    std::printf("\nvnfetch's own peak RSS: %.0f MiB; downloads that failed: %d; held connections answered 200 in the "
                "last round: %d of %d (squid %d)\n",
                Median(vnfetchPeak), failedDownloads, heldServed, kHeldConnections, squidServed);
    std::printf("server CPU time per local proxy request (user + system): %.0f us at 16 connections, %.0f us at 256\n",
                Median(cpu16), Median(cpu256));
    if (!peakResets)
        std::printf("the server's peak memory could not be reset: its growth counts from its start\n");
    std::printf("server RSS %.0f MiB after the first request, %.0f MiB at the end; load average at the end %s\n",
                serverStartMiB, StatusMiB(*server, "VmRSS"), LoadAverage().c_str());
    curl_global_cleanup();
    if (stopRequested)
        std::printf("stopped before the end: the figures are of the rounds that ran\n");
    return stopRequested ? 1 : 0;
}
