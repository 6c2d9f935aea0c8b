// What a refusing first proxy of a list costs: a GET through the request engine whose resolved
// proxy list names a refusing port first and tinyproxy second, against the same GET with
// tinyproxy listed first. The pass-over memory is off (VN_PROXY_RETRY_SECONDS=0), so every
// request of the first kind meets the refusal. Prints the medians and their ratio.
#include "server/host/VnWebSession.h"
#include "server/http/VnHttpSeams.h"
#include "server/settings/VnProxyConfigHelper.h"
#include "tests/credentials/VnCredentialsTestSupport.h"
#include "tests/support/VnHttplibRunner.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Every URL gets the list the bench set; URLs are split as the server splits them.
class FixedListResolver final : public IVnProxyResolver {
public:
    std::string list;
    HRESULT GetProxyAddress(const std::string&, const CConfigData&, std::string& proxy, std::string& bypass) override
    {
        proxy = list;
        bypass.clear();
        return S_OK;
    }
    HRESULT GetUrlParts(const std::string& url, VnUrlParts& parts) override
    {
        int scheme = 0;
        const HRESULT hr = CVnProxyConfigHelper::GetUrlParts(url, parts.host, parts.path, parts.port, scheme);
        parts.scheme = scheme == VnSchemeHttps ? "https" : "http";
        return hr;
    }
};

// Microseconds to the end of the body of one GET; -1 when it failed.
double TimedGet(const std::string& url)
{
    const auto start = std::chrono::steady_clock::now();
    CVnWebSession session;
    CConfigData settings = CConfigData::Defaults();
    settings.m_UseSystemProxy = false;
    session.SetParams(0, 0, settings, 0);
    std::shared_ptr<IVnWebRequest> request;
    std::shared_ptr<IVnWebResult> result;
    std::shared_ptr<IVnStream> stream;
    if (session.CreateWebRequest(url, "GET", request) != S_OK || request->Execute(result) != S_OK ||
        result->get_DataStream(stream) != S_OK)
        return -1;
    for (VnBytes data; stream->Read(0, data) == S_OK && !data.empty();) {
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main()
{
    ::setenv("VN_PROXY_RETRY_SECONDS", "0", 1);
    const vntest::TempFolder scratch;
    ::setenv("XDG_CONFIG_HOME", scratch.Path().c_str(), 1);  // the engine's log goes there
    httplib::Server origin;
    origin.Get("/1k", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(1024, 'k'), "text/plain");
    });
    vntest::HttplibRunner runner;
    const std::string url = "http://127.0.0.1:" + std::to_string(runner.Start(origin)) + "/1k";

    const int tinyPort = vntest::FreeLoopbackPort();
    std::ofstream(scratch.Path() + "/tinyproxy.conf") << "Port " << tinyPort
                                                      << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 64\n"
                                                      << "Allow 127.0.0.1\nLogLevel Critical\n";
    vntest::ChildProcess tinyproxy;
    if (!tinyproxy.Start({"tinyproxy", "-d", "-c", scratch.Path() + "/tinyproxy.conf"}) ||
        !vntest::WaitForLoopbackPort(tinyPort)) {
        std::fprintf(stderr, "tinyproxy did not start\n");
        return 1;
    }
    const std::string alive = "127.0.0.1:" + std::to_string(tinyPort);
    const std::string refusing = "127.0.0.1:" + std::to_string(vntest::FreeLoopbackPort());

    auto resolver = std::make_shared<FixedListResolver>();
    VnSetProxyResolver(resolver);
    constexpr int kRounds = 200;
    std::vector<double> refusedFirst, aliveFirst;
    for (int round = 0; round < kRounds + 5; ++round) {  // the first rounds warm up
        resolver->list = refusing + "; PROXY " + alive;
        const double failover = TimedGet(url);
        resolver->list = alive + "; PROXY " + refusing;
        const double direct = TimedGet(url);
        if (failover < 0 || direct < 0) {
            std::fprintf(stderr, "a request failed\n");
            return 1;
        }
        if (round >= 5) {
            refusedFirst.push_back(failover);
            aliveFirst.push_back(direct);
        }
    }
    const double slow = Median(refusedFirst);
    const double fast = Median(aliveFirst);
    std::printf("GET 1 KiB through tinyproxy, median of %d requests each\n", kRounds);
    std::printf("%-44s %10.0f us\n", "refusing proxy first, tinyproxy second", slow);
    std::printf("%-44s %10.0f us\n", "tinyproxy first", fast);
    std::printf("%-44s %10.2fx (goal < 1.2x)\n", "ratio", fast > 0 ? slow / fast : 0.0);
    return 0;
}
