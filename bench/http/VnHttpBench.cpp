// The request engine against libcurl used directly on the same nginx origin on 127.0.0.1:
// latency of a 1 KiB GET, throughput of a 1 GiB download read through Read, and the memory a
// deliberately slow reader makes the server hold.
#include "server/host/VnWebSession.h"
#include "tests/credentials/VnCredentialsTestSupport.h"
#include "tests/http/VnTestOrigins.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Each benchmark fetches a 1 KiB or a 1 GiB file from one nginx process, either with a plain
// libcurl handle or through the engine's session, request, result and stream. The first call of
// Origin() starts nginx, and each benchmark makes that call before its timed loop, so startup is
// not measured. On the engine side EngineRequest builds the request, Execute yields the result,
// and the body is then pulled from its stream. The curl side drops the body in Discard, so neither
// side pays for storing it.
extern char** environ;

namespace {

// The ll suffix keeps the arithmetic in 64 bits: two iterations already make 2,147,483,648 bytes,
// one more than a signed 32-bit integer holds.
constexpr std::int64_t kGiB = 1024ll * 1024 * 1024;

// nginx serving a 1 KiB file and a sparse 1 GiB file from a private folder.
class BenchOrigin {
public:
    BenchOrigin()
    {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/vn-bench-XXXXXX";
        m_folder = ::mkdtemp(pattern);
        std::ofstream(m_folder + "/1k") << std::string(1024, 'k');
        std::system(("truncate -s 1G '" + m_folder + "/1g'").c_str());
        m_port = VnRefusedPort();  // free until nginx takes it
        // The temporary stream closes at the end of this statement, so the configuration is
        // complete on disk before nginx is spawned. With daemon and master process off, the
        // spawned pid is the server itself, which the destructor relies on to stop it. The high
        // keepalive_requests keeps nginx from closing a reused connection in the middle of a
        // latency run.
        std::ofstream(m_folder + "/nginx.conf")
            << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << m_folder << "/nginx.pid;\nerror_log "
            << m_folder << "/error.log;\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n  sendfile on;\n"
            << "  keepalive_requests 1000000;\n  client_body_temp_path " << m_folder << "/cb;\n  proxy_temp_path " << m_folder
            << "/p;\n  fastcgi_temp_path " << m_folder << "/f;\n  uwsgi_temp_path " << m_folder << "/u;\n  scgi_temp_path "
            << m_folder << "/s;\n  server {\n    listen 127.0.0.1:" << m_port << ";\n    root " << m_folder << ";\n  }\n}\n";
        std::vector<std::string> args {"nginx", "-p", m_folder, "-c", m_folder + "/nginx.conf", "-e", m_folder + "/error.log"};
        std::vector<char*> argv;
        // argv points into the strings of args, so args must stay alive and unchanged until
        // posix_spawn has returned.
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::posix_spawn(&m_pid, "/usr/sbin/nginx", nullptr, nullptr, argv.data(), environ);
        // Polls every 5 ms until a connection succeeds, so that no benchmark meets a port nobody
        // listens on yet.
        while (!Accepts())
            ::usleep(5000);
    }
    // The order matters: nginx is told to stop, then waited for, and only then is its folder
    // removed, so it no longer writes there.
    ~BenchOrigin()
    {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        std::system(("rm -rf '" + m_folder + "'").c_str());
    }
    std::string Url(const char* path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

private:
    bool Accepts() const
    {
        const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(m_port));
        const bool ok = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(probe);
        return ok;
    }

    std::string m_folder;
    int m_port = 0;
    pid_t m_pid = -1;
};

BenchOrigin& Origin()
{
    // Built on first use and shared by all benchmarks; its destructor stops nginx at normal
    // program exit.
    static BenchOrigin origin;
    return origin;
}

// libcurl takes any other return value than the full byte count as a write error and aborts the
// transfer.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// The session is local and ends on return, so callers depend on the request working without it.
std::shared_ptr<IVnWebRequest> EngineRequest(const std::string& url)
{
    CVnWebSession session;
    session.SetParams(0, 0, CConfigData::Defaults(), 0);
    std::shared_ptr<IVnWebRequest> request;
    session.CreateWebRequest(url, "GET", request);
    return request;
}

// Stops at the first empty or unsuccessful read; a body cut short shows only as a smaller total,
// which callers compare with the expected size.
std::int64_t ReadBody(const std::shared_ptr<IVnWebResult>& result, std::int32_t chunk)
{
    std::shared_ptr<IVnStream> stream;
    result->get_DataStream(stream);
    std::int64_t total = 0;
    for (VnBytes data; stream->Read(chunk, data) == S_OK && !data.empty();)
        total += static_cast<std::int64_t>(data.size());
    return total;
}

// The handle outlives the iterations and libcurl keeps its connection open, so normally only the
// first iteration pays for connecting.
void BM_CurlDirect_Get1K(benchmark::State& state)
{
    CURL* easy = curl_easy_init();
    const std::string url = Origin().Url("/1k");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
    for (auto _ : state)
        curl_easy_perform(easy);
    curl_easy_cleanup(easy);
}
BENCHMARK(BM_CurlDirect_Get1K)->Unit(benchmark::kMicrosecond);

// Cleaning up the handle closes its connection, so each iteration pays for setup and a new TCP
// connection.
void BM_CurlDirectFreshHandle_Get1K(benchmark::State& state)
{
    const std::string url = Origin().Url("/1k");
    for (auto _ : state) {
        CURL* easy = curl_easy_init();
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
        curl_easy_perform(easy);
        curl_easy_cleanup(easy);
    }
}
BENCHMARK(BM_CurlDirectFreshHandle_Get1K)->Unit(benchmark::kMicrosecond);

void BM_Engine_Get1K(benchmark::State& state)
{
    const std::string url = Origin().Url("/1k");
    for (auto _ : state) {
        auto request = EngineRequest(url);
        std::shared_ptr<IVnWebResult> result;
        // The test short-circuits, so the result is read only after Execute returned S_OK.
        if (request->Execute(result) != S_OK || ReadBody(result, 0) != 1024)
            state.SkipWithError("request failed");
    }
}
BENCHMARK(BM_Engine_Get1K)->Unit(benchmark::kMicrosecond);

// Session and request are created once, outside the timing; the gap to BM_Engine_Get1K is the cost
// of creating them each time.
void BM_Engine_ReusedRequest_Get1K(benchmark::State& state)
{
    auto request = EngineRequest(Origin().Url("/1k"));
    for (auto _ : state) {
        std::shared_ptr<IVnWebResult> result;
        if (request->Execute(result) != S_OK || ReadBody(result, 0) != 1024)
            state.SkipWithError("request failed");
    }
}
BENCHMARK(BM_Engine_ReusedRequest_Get1K)->Unit(benchmark::kMicrosecond);

void BM_CurlDirect_Download1G(benchmark::State& state)
{
    CURL* easy = curl_easy_init();
    const std::string url = Origin().Url("/1g");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
    for (auto _ : state)
        curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    state.SetBytesProcessed(state.iterations() * kGiB);
}
// Wall-clock time is the basis of the rate; CPU time would leave out the waiting for the socket.
BENCHMARK(BM_CurlDirect_Download1G)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_Engine_Download1G(benchmark::State& state)
{
    const std::string url = Origin().Url("/1g");
    for (auto _ : state) {
        auto request = EngineRequest(url);
        std::shared_ptr<IVnWebResult> result;
        if (request->Execute(result) != S_OK || ReadBody(result, static_cast<std::int32_t>(state.range(0))) != kGiB)
            state.SkipWithError("download failed");
    }
    state.SetBytesProcessed(state.iterations() * kGiB);
}
// The argument is the chunk size for ReadBody: one run with 64 KiB and one with 1 MiB.
BENCHMARK(BM_Engine_Download1G)->Arg(65536)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Reads 64 KiB and then pauses 2 ms, over the first 128 MiB of the 1 GiB body, and reports how
// far the process's resident memory rose above where it started.
void BM_Engine_SlowReaderPeakMemory(benchmark::State& state)
{
    const std::string url = Origin().Url("/1g");
    long peakGrowthKiB = 0;
    for (auto _ : state) {
        // Taken before the request exists, so whatever the engine allocates for it counts as
        // growth. nginx is a separate process and does not.
        const long before = vntest::ResidentKiB();
        auto request = EngineRequest(url);
        std::shared_ptr<IVnWebResult> result;
        if (request->Execute(result) != S_OK) {
            state.SkipWithError("request failed");
            break;
        }
        std::shared_ptr<IVnStream> stream;
        result->get_DataStream(stream);
        std::int64_t total = 0;
        // Full 64 KiB reads reach 128 MiB after 2048 rounds, so the pauses alone take about 4
        // seconds.
        for (VnBytes data; total < 128ll * 1024 * 1024 && stream->Read(65536, data) == S_OK && !data.empty();) {
            total += static_cast<std::int64_t>(data.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            peakGrowthKiB = std::max(peakGrowthKiB, vntest::ResidentKiB() - before);
        }
    }
    state.counters["peak_growth_MiB"] = static_cast<double>(peakGrowthKiB) / 1024.0;
}
BENCHMARK(BM_Engine_SlowReaderPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

// Defines main, so it must stand outside the unnamed namespace.
BENCHMARK_MAIN();
