// Figures for the readers the update library calls many times per export: a registry value read
// (the hive file is read on every query), an INI value read, a hive write and a PE version read.
#include "platform/VnFileVersion.h"
#include "platform/VnProfile.h"
#include "platform/VnRegistry.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// The folder is made once, on the first call; later calls return the same path, so the benchmarks
// of one process share it.
std::string BenchFolder()
{
    static const std::string folder = [] {
        // mkdtemp writes the chosen name over the six X characters, so it needs this writable
        // string.
        std::string pattern = (std::filesystem::temp_directory_path() / "vn-platform-bench-XXXXXX").string();
        return ::mkdtemp(pattern.data()) ? pattern : std::string();
    }();
    return folder;
}

// A stream does not create missing folders, so they are made first; truncating drops what a larger
// earlier run left behind.
void WriteFile(const std::string& path, const std::string& bytes)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A user hive with `keys` product keys of six values each.
void PrepareHive(int keys)
{
    ::setenv("XDG_CONFIG_HOME", (BenchFolder() + "/user").c_str(), 1);
    std::string text = "Windows Registry Editor Version 5.00\n";
    for (int i = 0; i < keys; ++i) {
        text += "\n[HKEY_CURRENT_USER\\Software\\Varnel\\Installiert\\Produkt" + std::to_string(i) + "]\n";
        for (const char* name : {"Name", "Config", "Exe", "Leg", "Sysinfo", "PAK"}) {
            // Backslashes are doubled again in the file, as the .reg format escapes them: for key
            // 1 the line reads "PAK"="C:\\Programme\\Varnel\\1".
            text += std::string("\"") + name + "\"=\"C:\\\\Programme\\\\Varnel\\\\" + std::to_string(i) + "\"\n";
        }
    }
    WriteFile(BenchFolder() + "/user/Varnel/registry.reg", text);
    // The file was replaced without going through the registry classes, so anything cached from an
    // earlier hive must go before a key is opened.
    CVnRegistry::ResetCache();
}

void RegistryQuery(benchmark::State& state)
{
    // The benchmark library may call this function several times to settle the iteration count;
    // the hive is rebuilt each time, outside the timed loop.
    PrepareHive(static_cast<int>(state.range(0)));
    CVnRegistryKey key;
    if (key.Open(VnHive::CurrentUser, "Software\\Varnel\\Installiert\\Produkt1") != VN_ERROR_SUCCESS) {
        state.SkipWithError("no key");
        return;
    }
    std::string text;
    for (auto _ : state) {
        benchmark::DoNotOptimize(key.QueryString("PAK", text));
    }
}
BENCHMARK(RegistryQuery)->Arg(10)->Arg(200);

void RegistrySetString(benchmark::State& state)
{
    PrepareHive(static_cast<int>(state.range(0)));
    CVnRegistryKey key;
    if (key.Open(VnHive::CurrentUser, "Software\\Varnel\\Installiert\\Produkt1") != VN_ERROR_SUCCESS) {
        state.SkipWithError("no key");
        return;
    }
    int n = 0;
    for (auto _ : state) {
        // The counter makes each value differ from the one before, so no pass rewrites an
        // unchanged value.
        benchmark::DoNotOptimize(key.SetString("Name", std::to_string(n++)));
    }
}
BENCHMARK(RegistrySetString)->Arg(10)->Arg(200);

void ProfileRead(benchmark::State& state)
{
    const std::string file = BenchFolder() + "/update.ini";
    std::string text;
    for (int i = 0; i < state.range(0); ++i) {
        text += "[Eintrag" + std::to_string(i) + "]\nName=Update " + std::to_string(i)
            + "\nDateVer=2024010" + std::to_string(i % 10) + "\nSize=120\nFileURL=http://example.invalid/x\n\n";
    }
    WriteFile(file, text);
    // The last section, Eintrag9 of 10 or Eintrag499 of 500, so a search from the top passes all
    // others first.
    const std::string section = "Eintrag" + std::to_string(state.range(0) - 1);
    char buffer[260];
    for (auto _ : state) {
        benchmark::DoNotOptimize(VnGetPrivateProfileString(section.c_str(), "DateVer", "", buffer, sizeof buffer, file.c_str()));
    }
}
BENCHMARK(ProfileRead)->Arg(10)->Arg(500);

} // namespace
