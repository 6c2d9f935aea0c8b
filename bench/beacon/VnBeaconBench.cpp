// GetUpdates on installed-state and offer files of 100, 1000 and 10000 entries, generated here.
// The complexity report at the end shows how the time grows with the entry count. One size
// alone: --benchmark_filter=BM_GetUpdates/1000/
#include "beacon/vnbeacon.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// A folder of its own for the files and for both configuration roots, removed at exit.
class BenchWorld {
public:
    BenchWorld()
    {
        std::string pattern = "/tmp/vnbeacon-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        root_ = pattern;
        ::setenv("XDG_CONFIG_HOME", (root_ + "/home").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (root_ + "/etc").c_str(), 1);
    }
    ~BenchWorld()
    {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    BenchWorld(const BenchWorld&) = delete;
    BenchWorld& operator=(const BenchWorld&) = delete;

    std::string Path(const std::string& name) const { return root_ + "/" + name; }

private:
    std::string root_;
};

BenchWorld& World()
{
    static BenchWorld world;
    return world;
}

// Every third entry is newer in the offer (selected), every third older (flags written back),
// the rest the same version as installed.
void WriteFiles(int entries, const std::string& installed, const std::string& offer)
{
    std::ofstream installedOut(installed, std::ios::trunc);
    std::ofstream offerOut(offer, std::ios::trunc);
    installedOut << "[Header]\n";
    offerOut << "[Header]\n";
    for (int i = 0; i < entries; ++i) {
        const int installedVersion = i % 3 == 1 ? 9 : 5;
        const int offeredVersion = i % 3 == 0 ? 7 : 5;
        installedOut << "[Entry" << i << "]\nDateVer=" << installedVersion << "\nUpdate=1\n";
        offerOut << "[Entry" << i << "]\nName=Entry number " << i << "\nDateVer=" << offeredVersion
                 << "\nSize=1024\n";
    }
}

void BM_GetUpdates(benchmark::State& state)
{
    const int entries = static_cast<int>(state.range(0));
    const std::string installed = World().Path("installed-" + std::to_string(entries) + ".ini");
    const std::string offer = World().Path("offer-" + std::to_string(entries) + ".ini");
    std::size_t units = 0;
    for (auto _ : state) {
        state.PauseTiming();
        WriteFiles(entries, installed, offer); // GetUpdates writes flags back: each run starts afresh
        state.ResumeTiming();
        VnBeaconString list = GetUpdates(installed.c_str(), offer.c_str(), 0, 0, 0);
        units = VnBeaconStringLength(list);
        VnBeaconFreeString(list);
    }
    state.counters["list_chars"] = static_cast<double>(units);
    state.SetComplexityN(entries);
}

BENCHMARK(BM_GetUpdates)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

} // namespace
