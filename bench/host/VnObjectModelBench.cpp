// Figures of the object model on a private bus: cold activation of the server, the round trip
// of GetInfo through the client library next to the bus's own Peer.Ping to the same process, and
// the server's resident memory while a slow client reads 1 GiB through Read and after it lets go.
#include "client/VnConduvaClient.h"
#include "platform/VnDBusProtocol.h"
#include "tests/credentials/VnCredentialsTestSupport.h"
#include "tests/support/VnHttplibRunner.h"
#include "tests/support/VnTestBus.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// From the first call on a bus with no server to its reply (the bus starts VnConduva).
void ColdActivation(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        std::optional<CVnTestBus> bus(std::in_place);
        std::shared_ptr<CVnClientConnection> connection;
        CVnClientConnection::OpenSessionBus(connection);
        state.ResumeTiming();
        CVnConduvaClient access;
        if (FAILED(CVnConduvaClient::Create(connection, access)))
            state.SkipWithError("activation failed");
        state.PauseTiming();
        access.Release();
        connection.reset();
        bus.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(ColdActivation)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Alternates both calls so that both see the same machine load; reports both medians and their ratio.
void GetInfoAgainstPing(benchmark::State& state)
{
    CVnTestBus bus;
    std::shared_ptr<CVnClientConnection> connection;
    CVnClientConnection::OpenSessionBus(connection);
    CVnConduvaClient access;
    if (FAILED(CVnConduvaClient::Create(connection, access))) {
        state.SkipWithError("activation failed");
        return;
    }
    const std::string server = access.ServerName();
    std::vector<double> getInfo, ping;
    for (auto _ : state) {
        const auto start = Clock::now();
        VnVariant version;
        access.GetInfo(std::string("Version"), version);
        const auto middle = Clock::now();
        GVariant* pong = g_dbus_connection_call_sync(connection->Raw(), server.c_str(), "/",
                                                     "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                     G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr);
        const auto end = Clock::now();
        if (pong != nullptr)
            g_variant_unref(pong);
        getInfo.push_back(Microseconds(middle - start));
        ping.push_back(Microseconds(end - middle));
    }
    // Medians: a loaded machine adds rare long stalls that would swamp a mean.
    const auto median = [](std::vector<double>& values) {
        std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
        return values[values.size() / 2];
    };
    const double getInfoUs = median(getInfo);
    const double pingUs = median(ping);
    state.counters["GetInfo_us"] = getInfoUs;
    state.counters["Ping_us"] = pingUs;
    state.counters["ratio"] = getInfoUs / pingUs;
}
BENCHMARK(GetInfoAgainstPing)->Iterations(3000)->UseRealTime();

constexpr std::uint64_t kGiB = 1ull << 30;

double ResidentMiB(pid_t pid) { return static_cast<double>(vntest::ResidentKiB(std::to_string(pid))) / 1024.0; }

// An origin that produces n bytes while it sends them.
class BulkOrigin {
public:
    BulkOrigin()
    {
        m_server.Get(R"(/bulk/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
            response.set_content_provider(std::stoull(request.matches[1]), "application/octet-stream",
                                          [](std::size_t, std::size_t length, httplib::DataSink& sink) {
                                              static const std::string block(256 * 1024, 'b');
                                              return sink.write(block.data(), std::min(length, block.size()));
                                          });
        });
        m_port = m_runner.Start(m_server);
    }
    std::string Url(std::uint64_t bytes) const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + "/bulk/" + std::to_string(bytes);
    }

private:
    httplib::Server m_server;
    int m_port = 0;
    vntest::HttplibRunner m_runner;
};

// Reads 256 KiB, then pauses 2 ms (about 100 MB/s, slower than the origin and the server go), so
// the server holds what the reader has not taken yet. Start: after a warm-up request; peak: the
// highest figure while reading; after release: once request, result and stream are released.
void ServerMemorySlowReader1G(benchmark::State& state)
{
    CVnTestBus bus;
    BulkOrigin origin;
    CVnConduvaClient access;
    CVnWebSessionClient session;
    if (FAILED(CVnConduvaClient::Create(access)) || FAILED(access.SetConfigurationValue("proxy/useSystemProxy", "false")) ||
        FAILED(access.CreateSession(0, 0, 0, session))) {
        state.SkipWithError("no server");
        return;
    }
    const pid_t server = bus.ServerPid().value_or(0);
    const auto download = [&](std::uint64_t size, double* peak) {
        CVnWebRequestClient request;
        CVnWebResultClient result;
        CVnStreamClient body;
        if (FAILED(session.CreateWebRequest(origin.Url(size), "GET", request)) || FAILED(request.Execute(result)) ||
            FAILED(result.get_DataStream(body)))
            return std::uint64_t{0};
        std::uint64_t read = 0;
        int reads = 0;
        for (VnBytes chunk; body.Read(256 * 1024, chunk) == S_OK && !chunk.empty();) {
            read += chunk.size();
            if (peak == nullptr)
                continue;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (++reads % 16 == 0)
                *peak = std::max(*peak, ResidentMiB(server));
        }
        return read;
    };
    double start = 0, peak = 0, afterRelease = 0;
    for (auto _ : state) {
        download(1 << 20, nullptr);
        start = ResidentMiB(server);
        peak = start;
        if (download(kGiB, &peak) != kGiB)
            state.SkipWithError("download failed");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // releases are sent without a reply
        afterRelease = ResidentMiB(server);
    }
    state.counters["start_MiB"] = start;
    state.counters["peak_MiB"] = peak;
    state.counters["after_release_MiB"] = afterRelease;
    std::cout << "server resident memory: start " << start << " MiB, peak " << peak << " MiB (goal < 64), after release "
              << afterRelease << " MiB (goal within 8 MiB of the start)\n";
}
BENCHMARK(ServerMemorySlowReader1G)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
