// What one call costs a client, against the real server process a private dbus-daemon activates,
// over the bus and over the server's direct socket (a client of each in the same process): the
// bus's own round trips (Peer.Ping answered by the bus daemon, and by the server's connection
// without reaching the server's code), cheap members, and each call of a 1 KiB GET
// (CreateWebRequest, Execute, get_DataStream, the Read that brings the body, the Read that comes
// back empty), beside the whole GET and libcurl with a new handle per GET; nginx is the origin.
// Every figure is the median (and 90th percentile) of VN_BENCH_CALLS calls of its kind (default
// 500), made in batches of 20 in a row, the kinds taking turns batch by batch. Then the CPU time a
// GET costs the server, the bus daemon and this client (its calling and GDBus threads), over
// VN_BENCH_CALLS GETs in a row (at least 1000), and how often their threads waited:
// these depend less on what else the machine runs than the times do. Prints tables; asserts
// nothing.
#include "bench/e2e/VnCurlGet.h"
#include "bench/localproxy/VnBenchServers.h"
#include "client/VnConduvaClient.h"
#include "platform/VnDBusProtocol.h"
#include "tests/support/VnTestBus.h"

#include <curl/curl.h>
#include <dbus/dbus.h>
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatch = 20;  // calls of one kind in a row

int Repetitions()
{
    const char* text = std::getenv("VN_BENCH_CALLS");
    return std::clamp(text ? std::atoi(text) : 500, 10, 100000);
}

double Percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

// The times of each kind of call, in microseconds, in the order the kinds were first timed.
class Timings {
public:
    // Times one call; false (and nothing recorded) when it failed.
    bool Time(const std::string& kind, const std::function<bool()>& call)
    {
        const auto start = Clock::now();
        const bool ok = call();
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (!ok) {
            ++failures_[kind];
            return false;
        }
        if (!times_.contains(kind))
            order_.push_back(kind);
        times_[kind].push_back(us);
        return true;
    }

    void Print() const
    {
        std::printf("%-58s %10s %10s %8s\n", "call (us)", "median", "p90", "count");
        for (const std::string& kind : order_) {
            const std::vector<double>& values = times_.at(kind);
            std::printf("%-58s %10.1f %10.1f %8zu\n", kind.c_str(), Percentile(values, 0.5), Percentile(values, 0.9),
                        values.size());
        }
        for (const auto& [kind, count] : failures_)
            std::printf("%s failed %d times\n", kind.c_str(), count);
    }

private:
    std::vector<std::string> order_;
    std::map<std::string, std::vector<double>> times_;
    std::map<std::string, int> failures_;
};

// A call without arguments whose reply is only waited for.
bool RawCall(GDBusConnection* connection, const std::string& destination, const std::string& path, const char* iface,
             const char* member)
{
    GVariant* reply = g_dbus_connection_call_sync(connection, destination.c_str(), path.c_str(), iface, member, nullptr,
                                                  nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr);
    if (reply != nullptr)
        g_variant_unref(reply);
    return reply != nullptr;
}

bool Ping(GDBusConnection* connection, const std::string& destination)
{
    return RawCall(connection, destination, "/", "org.freedesktop.DBus.Peer", "Ping");
}

// A libdbus connection to the bus: Peer.Ping through the daemon with a client that waits on its
// own thread, as the library's direct connection does.
class LibdbusBusClient {
public:
    explicit LibdbusBusClient(const std::string& address)
    {
        DBusError error;
        dbus_error_init(&error);
        connection_ = dbus_connection_open_private(address.c_str(), &error);
        if (connection_ != nullptr && !dbus_bus_register(connection_, &error)) {
            dbus_connection_close(connection_);
            dbus_connection_unref(connection_);
            connection_ = nullptr;
        }
        dbus_error_free(&error);
    }
    ~LibdbusBusClient()
    {
        if (connection_ != nullptr) {
            dbus_connection_close(connection_);
            dbus_connection_unref(connection_);
        }
    }
    LibdbusBusClient(const LibdbusBusClient&) = delete;
    LibdbusBusClient& operator=(const LibdbusBusClient&) = delete;

    bool PingDaemon() const
    {
        if (connection_ == nullptr)
            return false;
        DBusMessage* call =
            dbus_message_new_method_call("org.freedesktop.DBus", "/", "org.freedesktop.DBus.Peer", "Ping");
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection_, call, -1, nullptr);
        dbus_message_unref(call);
        if (reply != nullptr)
            dbus_message_unref(reply);
        return reply != nullptr;
    }

private:
    DBusConnection* connection_ = nullptr;
};

// What every thread the process has now used: CPU time in microseconds (the first value of each
// thread's schedstat, nanoseconds on a CPU) and the times it waited (gave up the CPU to wait for
// something: voluntary_ctxt_switches of its status); threads that ended are missing.
struct ThreadsUse {
    double cpuMicroseconds = 0;
    double waits = 0;
};

ThreadsUse ThreadsUseOf(pid_t pid)
{
    ThreadsUse use;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* folder = ::opendir(tasks.c_str());
    if (folder == nullptr)
        return use;
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string task = tasks + "/" + entry->d_name;
        std::ifstream schedstat(task + "/schedstat");
        double onCpu = 0;
        schedstat >> onCpu;
        use.cpuMicroseconds += onCpu / 1000.0;
        std::ifstream status(task + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("voluntary_ctxt_switches:"))
                use.waits += std::atof(line.c_str() + line.find(':') + 1);
    }
    ::closedir(folder);
    return use;
}

double OwnCpuMicroseconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto micro = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) * 1e6 + static_cast<double>(time.tv_usec);
    };
    return micro(usage.ru_utime) + micro(usage.ru_stime);
}

// The process behind a bus name (the bus daemon answers for its own name too).
pid_t ProcessOf(GDBusConnection* connection, const std::string& name)
{
    GVariant* reply =
        g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint32 pid = 0;
    if (reply != nullptr) {
        g_variant_get(reply, "(u)", &pid);
        g_variant_unref(reply);
    }
    return static_cast<pid_t>(pid);
}

// One GET as a client makes it, each call timed under the way's name; the objects are released as
// it ends (Release is sent without waiting for its reply).
bool TimedGet(Timings& timings, const CVnWebSessionClient& session, const std::string& url, const std::string& way)
{
    CVnWebRequestClient request;
    CVnWebResultClient result;
    CVnStreamClient body;
    VnBytes block;
    const std::string lead = "GET " + way + ": ";
    return timings.Time(lead + "CreateWebRequest",
                        [&] { return SUCCEEDED(session.CreateWebRequest(url, "GET", request)); }) &&
           timings.Time(lead + "Execute", [&] { return SUCCEEDED(request.Execute(result)); }) &&
           timings.Time(lead + "result's get_DataStream", [&] { return SUCCEEDED(result.get_DataStream(body)); }) &&
           timings.Time(lead + "Read bringing 1 KiB",
                        [&] { return SUCCEEDED(body.Read(65536, block)) && block.size() == 1024; }) &&
           timings.Time(lead + "Read coming back empty",
                        [&] { return SUCCEEDED(body.Read(65536, block)) && block.empty(); });
}

// The CPU time and thread waits of GETs in a row, per GET, in the server, the bus daemon and
// this client.
void PrintCostOfGets(GDBusConnection* connection, const std::string& server, const CVnWebSessionClient& session,
                     const std::string& url, int gets, const std::string& way)
{
    const pid_t serverPid = ProcessOf(connection, server);
    const pid_t daemonPid = ProcessOf(connection, "org.freedesktop.DBus");
    Timings ignored;
    const ThreadsUse serverBefore = ThreadsUseOf(serverPid);
    const ThreadsUse daemonBefore = ThreadsUseOf(daemonPid);
    const ThreadsUse clientBefore = ThreadsUseOf(::getpid());
    const double ownBefore = OwnCpuMicroseconds();
    const auto start = Clock::now();
    int failed = 0;
    for (int i = 0; i < gets; ++i)
        failed += TimedGet(ignored, session, url, way) ? 0 : 1;
    const double wall = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    const ThreadsUse serverAfter = ThreadsUseOf(serverPid);
    const ThreadsUse daemonAfter = ThreadsUseOf(daemonPid);
    const ThreadsUse clientAfter = ThreadsUseOf(::getpid());
    const auto perGet = [gets](double value) { return value / gets; };
    std::printf(
        "\n%d GETs %s in a row (%d failed), per GET: wall %.0f us; CPU: server %.0f us, bus daemon %.0f us, "
        "client %.0f us; threads waited: server %.1f, bus daemon %.1f, client %.1f times\n",
        gets, way.c_str(), failed, perGet(wall), perGet(serverAfter.cpuMicroseconds - serverBefore.cpuMicroseconds),
        perGet(daemonAfter.cpuMicroseconds - daemonBefore.cpuMicroseconds), perGet(OwnCpuMicroseconds() - ownBefore),
        perGet(serverAfter.waits - serverBefore.waits), perGet(daemonAfter.waits - daemonBefore.waits),
        perGet(clientAfter.waits - clientBefore.waits));
}

}  // namespace

int main()
{
    const vntest::TempFolder scratch;
    const std::string folder = vnbench::PrepareScratchFolder(scratch);
    const vnbench::NginxOrigin nginx(folder);
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/index.html";

    CVnTestBus bus;
    std::shared_ptr<CVnClientConnection> connection;
    CVnConduvaClient access;
    CVnWebSessionClient session;
    CVnConduvaClient directAccess;
    CVnWebSessionClient directSession;
    if (FAILED(CVnClientConnection::OpenSessionBus(connection)) ||
        FAILED(CVnConduvaClient::Create(connection, access)) ||
        FAILED(access.SetConfigurationValue("proxy/useSystemProxy", "false")) ||
        FAILED(access.SetConfigurationValue("proxy/mode", "0")) ||
        FAILED(access.CreateSession(static_cast<std::uint32_t>(::getpid()), 0, 0, session)) ||
        FAILED(CVnConduvaClient::Create(directAccess)) || !directAccess.IsDirect() ||
        FAILED(directAccess.CreateSession(static_cast<std::uint32_t>(::getpid()), 0, 0, directSession))) {
        std::fprintf(stderr, "bench_calls: the server did not come up, or not on its direct socket\n");
        return 1;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string server = access.ServerName();
    const std::string overBus = "over the bus";
    const std::string overSocket = "over the direct socket";
    Timings warmUp, timings;
    for (int i = 0; i < 20; ++i) {
        TimedGet(warmUp, session, url, overBus);
        TimedGet(warmUp, directSession, url, overSocket);
    }

    // Each kind runs a batch of calls in a row (as tools/bench.sh times its GETs), the kinds taking
    // turns batch by batch, so that all of them meet the same load.
    const int repetitions = Repetitions();
    const auto batch = [&](const std::function<void()>& timeOne) {
        for (int i = 0; i < kBatch; ++i)
            timeOne();
    };
    const auto timed = [&](const std::string& kind, const std::function<bool()>& call) {
        batch([&] { timings.Time(kind, call); });
    };
    GDBusConnection* raw = connection->Raw();
    const LibdbusBusClient libdbus(bus.Address());
    const std::shared_ptr<CVnClientConnection> direct = directAccess.Connection();
    for (int round = 0; round < std::max(1, repetitions / kBatch); ++round) {
        timed("Peer.Ping answered by the bus daemon", [&] { return Ping(raw, "org.freedesktop.DBus"); });
        timed("Peer.Ping answered by the bus daemon, libdbus client", [&] { return libdbus.PingDaemon(); });
        timed("Peer.Ping answered by the server's connection", [&] { return Ping(raw, server); });
        timed("Peer.Ping over the direct socket", [&] {
            GVariant* pong = direct->Call(nullptr, "/", "org.freedesktop.DBus.Peer", "Ping", nullptr, -1, nullptr);
            if (pong != nullptr)
                g_variant_unref(pong);
            return pong != nullptr;
        });
        for (const auto& [way, client] : {std::pair{overBus, &access}, std::pair{overSocket, &directAccess}})
            timed("GetInfo(\"Version\") " + way, [&] {
                VnVariant version;
                return SUCCEEDED(client->GetInfo(VnVariant(std::string("Version")), version));
            });
        for (const auto& [way, client] : {std::pair{overBus, &session}, std::pair{overSocket, &directSession}})
            timed("session's get_WindowHandle " + way, [&] {
                std::uint32_t handle = 0;
                return SUCCEEDED(client->get_WindowHandle(handle));
            });
        batch([&] {
            timings.Time("session's AddRef",
                         [&] { return RawCall(raw, server, session.Path(), VN_IFACE_UNKNOWN, "AddRef"); });
            timings.Time("session's Release",
                         [&] { return RawCall(raw, server, session.Path(), VN_IFACE_UNKNOWN, "Release"); });
        });
        timed("1 KiB GET over the bus, whole (five calls)", [&] { return TimedGet(timings, session, url, overBus); });
        timed("1 KiB GET over the direct socket, whole (five calls)",
              [&] { return TimedGet(timings, directSession, url, overSocket); });
        timed("1 KiB GET, libcurl with a new handle", [&] { return vnbench::GetWithNewCurlHandle(url) == 1024; });
    }
    std::printf("%d repetitions, load average %s\n\n", repetitions,
                [] {
                    std::ifstream in("/proc/loadavg");
                    std::string one, five;
                    in >> one >> five;
                    return one + " " + five;
                }()
                    .c_str());
    timings.Print();

    PrintCostOfGets(raw, server, session, url, std::max(repetitions, 1000), overBus);
    PrintCostOfGets(raw, server, directSession, url, std::max(repetitions, 1000), overSocket);
    curl_global_cleanup();
    return 0;
}
