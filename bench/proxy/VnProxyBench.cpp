// Resolutions per second in script mode with a 1000-rule script, against pacparser (the library
// behind pactester) evaluating the same script in the same run. The engine works on its own
// threads, so every figure is wall-clock time (UseRealTime), pacparser's too.
#include "server/settings/VnModule.h"
#include "server/settings/VnProxyConfigHelper.h"
#include "server/settings/jsproxy/VnJsProxy.h"

#include <benchmark/benchmark.h>
#include <pacparser.h>

#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

constexpr const char* kUrl = "http://www.unlisted.example.net/path?q=1";
constexpr const char* kHost = "www.unlisted.example.net";

// 1000 rules of the kinds real scripts use; the URL above falls through all of them.
std::string ThousandRuleScript()
{
    std::string script = "function FindProxyForURL(url, host) {\n  if (isPlainHostName(host)) return 'DIRECT';\n";
    for (int i = 0; i < 1000; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 4) {
        case 0: script += "  if (dnsDomainIs(host, '.site" + n + ".example.com')) return 'PROXY p" + n + ":8080';\n"; break;
        case 1: script += "  if (shExpMatch(host, '*.host" + n + ".example.org')) return 'PROXY p" + n + ":3128';\n"; break;
        case 2: script += "  if (shExpMatch(url, 'http://intra" + n + ".corp/*')) return 'DIRECT';\n"; break;
        default: script += "  if (host == 'exact" + n + ".example.com') return 'PROXY p" + n + ":80; DIRECT';\n"; break;
        }
    }
    return script + "  return 'PROXY default:8080; DIRECT';\n}\n";
}

struct Setup {
    std::string folder;
    std::string scriptPath;

    Setup()
    {
        char pattern[] = "/tmp/vnproxybench.XXXXXX";
        folder = ::mkdtemp(pattern);
        ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
        ::setenv("TMPDIR", folder.c_str(), 1);
        scriptPath = folder + "/proxy.pac";
        std::ofstream(scriptPath) << ThousandRuleScript();
    }
    ~Setup() { std::filesystem::remove_all(folder); }
};

Setup& TheSetup()
{
    static Setup setup;
    return setup;
}

int Silent(const char*, va_list) { return 0; }

// What a request pays in script mode: load the engine, read the script, a fresh engine state,
// one evaluation, release.
void BM_ResolutionScriptMode(benchmark::State& state)
{
    CConfigData config;
    config.m_ProxyMode = ProxyScript;
    config.m_ProxyScript = "file://" + TheSetup().scriptPath;
    std::string proxy;
    std::string bypass;
    for (auto _ : state) {
        if (CVnProxyConfigHelper::GetProxyAddress(config, kUrl, proxy, bypass) != S_OK)
            state.SkipWithError("resolution failed");
        benchmark::DoNotOptimize(proxy);
    }
    state.counters["resolutions/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ResolutionScriptMode)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same, with a script text never seen before each time (a comment numbered per request), so
// the compiled-form cache never hits: the plain load-per-request cost.
void BM_ResolutionScriptModeUncached(benchmark::State& state)
{
    const std::string script = ThousandRuleScript();
    const std::string path = TheSetup().folder + "/fresh.pac";
    CConfigData config;
    config.m_ProxyMode = ProxyScript;
    config.m_ProxyScript = path;
    std::string proxy;
    std::string bypass;
    long serial = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::ofstream(path) << "// " << ++serial << "\n" << script;
        state.ResumeTiming();
        if (CVnProxyConfigHelper::GetProxyAddress(config, kUrl, proxy, bypass) != S_OK)
            state.SkipWithError("resolution failed");
        benchmark::DoNotOptimize(proxy);
    }
    state.counters["resolutions/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ResolutionScriptModeUncached)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One evaluation of the loaded script (the engine library as the server loads it): the figure to
// hold against pacparser's evaluation of an already parsed script below.
void BM_EngineEvaluateOnly(benchmark::State& state)
{
    auto module = std::make_shared<TModule>(VN_JSPROXY_LIBRARY);
    TModuleFunction<VnInternetInitializeAutoProxyDll> initialize{"InternetInitializeAutoProxyDll"};
    TModuleFunction<VnInternetGetProxyInfo> evaluate{"InternetGetProxyInfo"};
    TModuleFunction<VnInternetDeInitializeAutoProxyDll> release{"InternetDeInitializeAutoProxyDll"};
    const VnAutoProxyHelperFunctions helpers{CVnProxyConfigHelper::IsResolvable, CVnProxyConfigHelper::GetIPAddress,
                                             CVnProxyConfigHelper::ResolveHostName, CVnProxyConfigHelper::IsInNet};
    VnJsProxyContext* context = nullptr;
    if (!initialize.Resolve(module) || !evaluate.Resolve(module) || !release.Resolve(module) ||
        !initialize(0u, TheSetup().scriptPath.c_str(), nullptr, &helpers, nullptr, &context)) {
        state.SkipWithError("script not loaded");
        return;
    }
    const std::string url = kUrl;
    const std::string host = kHost;
    for (auto _ : state) {
        const char* answer = nullptr;
        std::uint32_t length = 0;
        if (!evaluate(context, url.c_str(), static_cast<std::uint32_t>(url.size()), host.c_str(),
                      static_cast<std::uint32_t>(host.size()), &answer, &length))
            state.SkipWithError("evaluation failed");
        benchmark::DoNotOptimize(answer);
    }
    release(context, nullptr, 0u);
    state.counters["evaluations/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EngineEvaluateOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();

// pacparser doing the same work per request: set up, parse the file, evaluate, clean up.
void BM_PacparserLoadPerRequest(benchmark::State& state)
{
    pacparser_set_error_printer(Silent);
    for (auto _ : state) {
        pacparser_init();
        pacparser_parse_pac_file(TheSetup().scriptPath.c_str());
        benchmark::DoNotOptimize(pacparser_find_proxy(kUrl, kHost));
        pacparser_cleanup();
    }
    state.counters["resolutions/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PacparserLoadPerRequest)->Unit(benchmark::kMicrosecond)->UseRealTime();

// pacparser with the script parsed once, evaluation only: the floor for any per-request design.
void BM_PacparserEvaluateOnly(benchmark::State& state)
{
    pacparser_set_error_printer(Silent);
    pacparser_init();
    pacparser_parse_pac_file(TheSetup().scriptPath.c_str());
    for (auto _ : state)
        benchmark::DoNotOptimize(pacparser_find_proxy(kUrl, kHost));
    pacparser_cleanup();
    state.counters["evaluations/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PacparserEvaluateOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
