// The cost of one log record while the log stays where it is: what every proxied exchange pays
// several times over. One thread, and four threads writing at once.
#include "bench/VnScratchRoamingFolder.h"
#include "platform/VnLog.h"

#include <benchmark/benchmark.h>

namespace {

const vnbench::ScratchRoamingFolder scratch;  // for the whole run

void LogRecord(benchmark::State& state)
{
    for (auto _ : state)
        LogMessage(VN_LOG_INFO, "CVnWebProxy::Serve", "A request of the local proxy was answered.");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LogRecord)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
