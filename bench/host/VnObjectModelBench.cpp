// Figures of the object model on a private bus: cold activation of the server, and the round
// trip of GetInfo through the client library next to the bus's own Peer.Ping to the same process.
#include "client/VnConduvaClient.h"
#include "server/platform/VnDBusProtocol.h"
#include "tests/support/VnTestBus.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>
#include <optional>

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

}  // namespace
