// The cost of one log record while the log stays where it is: what every proxied exchange pays
// several times over. One thread, and four threads writing at once.
#include "server/host/VnLog.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// A private roaming folder for the whole run, removed at the end.
class ScratchRoamingFolder {
public:
    ScratchRoamingFolder()
    {
        char pattern[] = "/tmp/vnlogbench.XXXXXX";
        path_ = ::mkdtemp(pattern);
        ::setenv("XDG_CONFIG_HOME", path_.c_str(), 1);
    }
    ~ScratchRoamingFolder() { std::filesystem::remove_all(path_); }

private:
    std::string path_;
};

const ScratchRoamingFolder scratch;

void LogRecord(benchmark::State& state)
{
    for (auto _ : state)
        LogMessage(VN_LOG_INFO, "CVnWebProxy::Serve", "A request of the local proxy was answered.");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LogRecord)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
