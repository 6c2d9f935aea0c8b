// Bodies through file descriptors, through the real server process: a response body arrives on
// the pipe the server hands over byte for byte, a request body is read from the client's pipe,
// a reader that lags keeps the server's size bounded, a body cut short fails as it does through
// Read, and a client that closes its pipe or lets go of the body mid-way ends the transfer, with
// the server's threads and descriptors back where they were. VN_CLIENT_BODY_DESCRIPTORS=0 keeps
// the client library to Read and Write.
#include "tests/e2e/VnEndToEndSupport.h"

#include "client/VnCallFailure.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

namespace {

using namespace vne2e;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSizeMeans = false;  // freed memory stays in quarantine: the size says nothing
#else
constexpr bool kSizeMeans = true;
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::uint64_t kLargeBody = 8ull << 20;  // the sanitizers' server moves bytes several times slower
#else
constexpr std::uint64_t kLargeBody = 48ull << 20;
#endif
constexpr std::uint64_t kAllowedGrowth = 16ull << 20;
constexpr auto kGuard = 30s;  // no wait below comes near it
// The worker pool keeps a few idle threads, and a finished exchange may keep its connection.
constexpr std::size_t kThreadSlack = 3;
constexpr std::size_t kDescriptorSlack = 2;

// The byte at an offset of the origin's /bulk bodies (LargeBody repeated).
char BulkByte(std::uint64_t offset)
{
    static const std::string block = Origin::LargeBody();
    return block[offset % block.size()];
}

std::size_t EntriesOf(const std::string& folder)
{
    std::error_code error;
    std::size_t count = 0;
    for (auto it = std::filesystem::directory_iterator(folder, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

std::size_t ThreadCount(pid_t pid) { return EntriesOf("/proc/" + std::to_string(pid) + "/task"); }
std::size_t DescriptorCount(pid_t pid) { return EntriesOf("/proc/" + std::to_string(pid) + "/fd"); }

bool Eventually(const std::function<bool()>& holds)
{
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (!holds() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    return holds();
}

// Sets the client library's choice for the scope.
class DescriptorsSetting {
public:
    explicit DescriptorsSetting(const char* value) { ::setenv("VN_CLIENT_BODY_DESCRIPTORS", value, 1); }
    ~DescriptorsSetting() { ::unsetenv("VN_CLIENT_BODY_DESCRIPTORS"); }
    DescriptorsSetting(const DescriptorsSetting&) = delete;
    DescriptorsSetting& operator=(const DescriptorsSetting&) = delete;
};

// An origin of this test's own: PUT bodies are kept; /cut/<n> announces n bytes and sends half.
class StoringOrigin {
public:
    StoringOrigin()
    {
        m_server.Put("/store", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard guard(m_lock);
            m_stored = request.body;
            response.status = 201;
        });
        m_server.Get(R"(/cut/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
            const std::size_t length = std::stoull(request.matches[1]);
            response.set_content_provider(length, "application/octet-stream",
                                          [length](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                              if (offset >= length / 2)
                                                  return false;  // the connection ends here
                                              const std::string half(length / 2, 'c');
                                              return sink.write(half.data(), half.size());
                                          });
        });
        m_server.set_keep_alive_max_count(1);  // an idle kept-alive connection would hold the next one up
        m_port = m_runner.Start(m_server);
    }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
    std::string Stored() const
    {
        std::lock_guard guard(m_lock);
        return m_stored;
    }

private:
    httplib::Server m_server;
    int m_port = 0;
    mutable std::mutex m_lock;
    std::string m_stored;
    vntest::HttplibRunner m_runner;
};

class BodyDescriptorTest : public EndToEndTest {
protected:
    void SetUp() override
    {
        EndToEndTest::SetUp();
        const std::optional<pid_t> pid = m_bus.ServerPid();
        ASSERT_TRUE(pid);
        m_server = *pid;
    }

    // An executed GET with its result and the result's stream.
    struct Exchange {
        CVnWebRequestClient request;
        CVnWebResultClient result;
        CVnStreamClient stream;
    };
    Exchange Execute(const std::string& url)
    {
        Exchange exchange;
        EXPECT_EQ(NewSession().CreateWebRequest(url, "GET", exchange.request), S_OK);
        EXPECT_EQ(exchange.request.Execute(exchange.result), S_OK);
        EXPECT_EQ(exchange.result.get_DataStream(exchange.stream), S_OK);
        return exchange;
    }

    // A body sent with WriteAllFrom; what the request's Execute returned.
    HRESULT Send(const std::string& url, const std::string& method, const std::string& body, bool announceLength)
    {
        CVnWebRequestClient request;
        EXPECT_EQ(NewSession().CreateWebRequest(url, method, request), S_OK);
        if (announceLength) {
            EXPECT_EQ(request.AddHeader("Content-Length", std::to_string(body.size())), S_OK);
        }
        CVnStreamClient upload;
        EXPECT_EQ(request.get_DataStream(upload), S_OK);
        std::int64_t written = 0;
        {
            const FedPipe pipe(body);
            EXPECT_EQ(upload.WriteAllFrom(pipe.ReadEnd(), written), S_OK);
        }
        EXPECT_EQ(written, static_cast<std::int64_t>(body.size()));
        CVnWebResultClient result;
        return request.Execute(result);
    }

    std::uint64_t Resident() const { return static_cast<std::uint64_t>(vntest::ResidentKiB(std::to_string(m_server))) * 1024; }

    pid_t m_server = 0;
};

struct LargeCase {
    const char* name;
    const char* path;  // the origin's route, followed by the length
    bool throughProxy;  // tinyproxy carries the request
};
void PrintTo(const LargeCase& c, std::ostream* out) { *out << c.name; }

class LargeBody : public BodyDescriptorTest, public ::testing::WithParamInterface<LargeCase> {};

// A body of announced length moves from the server's socket into the pipe by splice, also from
// an HTTP proxy's connection; a chunked one passes through curl in the server.
TEST_P(LargeBody, ArrivesByteForByte)
{
    constexpr std::uint64_t kSize = kLargeBody;
    std::optional<Tinyproxy> proxy;
    if (GetParam().throughProxy) {
        proxy.emplace(m_folder.Sub("tinyproxy"));
        ASSERT_TRUE(proxy->Ready());
        Configure({{"proxy/mode", "2"}, {"proxy/address", "127.0.0.1"}, {"proxy/port", std::to_string(proxy->Port())}});
    }
    const Exchange exchange = Execute(m_origin.Url(GetParam().path + std::to_string(kSize)));
    const int output = ::memfd_create("body", MFD_CLOEXEC);
    ASSERT_GE(output, 0);
    std::int64_t received = 0;
    EXPECT_EQ(exchange.stream.ReadAllTo(output, received), S_OK);
    EXPECT_EQ(received, static_cast<std::int64_t>(kSize));

    void* mapped = ::mmap(nullptr, kSize, PROT_READ, MAP_SHARED, output, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    const auto* bytes = static_cast<const char*>(mapped);
    std::uint64_t firstWrong = kSize;
    for (std::uint64_t i = 0; i < kSize && firstWrong == kSize; ++i)
        if (bytes[i] != BulkByte(i))
            firstWrong = i;
    EXPECT_EQ(firstWrong, kSize) << "the first byte that differs";
    ::munmap(mapped, kSize);
    ::close(output);

    // The body went through the pipe: a second one for the same body is refused.
    int again = -1;
    bool absent = true;
    EXPECT_EQ(exchange.stream.OpenReadDescriptor(again, absent), E_UNEXPECTED);
    EXPECT_FALSE(absent);
}

INSTANTIATE_TEST_SUITE_P(Bodies, LargeBody,
                         ::testing::Values(LargeCase {"AnnouncedLength", "/bulk/", false},
                                           LargeCase {"AnnouncedLengthThroughAProxy", "/bulk/", true},
                                           LargeCase {"Chunked", "/chunked/", false}),
                         [](const ::testing::TestParamInfo<LargeCase>& info) { return info.param.name; });

struct UploadCase {
    const char* name;
    const char* method;
    bool announceLength;  // with Content-Length the body streams; without it the server collects it first
};
void PrintTo(const UploadCase& c, std::ostream* out) { *out << c.name; }

class RequestBody : public BodyDescriptorTest, public ::testing::WithParamInterface<UploadCase> {};

TEST_P(RequestBody, ReachesTheOriginWhole)
{
    std::string body(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i * 31 % 253);
    const StoringOrigin storing;
    const bool put = std::string(GetParam().method) == "PUT";
    const std::string url = put ? storing.Url("/store") : m_origin.Url("/echo");
    EXPECT_EQ(Send(url, GetParam().method, body, GetParam().announceLength), S_OK);
    const std::string arrived = put ? storing.Stored() : m_origin.LastBody();
    EXPECT_EQ(arrived.size(), body.size());
    EXPECT_TRUE(arrived == body);
}

INSTANTIATE_TEST_SUITE_P(DescriptorMethods, RequestBody,
                         ::testing::Values(UploadCase {"PutStreamed", "PUT", true}, UploadCase {"PostStreamed", "POST", true},
                                           UploadCase {"PostCollected", "POST", false}),
                         [](const ::testing::TestParamInfo<UploadCase>& info) { return info.param.name; });

// The pipe fills and the server waits for the reader: its size stays where it was while a reader
// that takes a little at a time works through far more than the bound.
TEST_F(BodyDescriptorTest, SlowReaderKeepsTheServersSizeBounded)
{
    Execute(m_origin.Url("/bulk/4096"));  // what every exchange makes once is made before the figure
    const std::uint64_t before = Resident();
    const Exchange exchange = Execute(m_origin.Url("/bulk/" + std::to_string(1ull << 30)));
    int pipe = -1;
    bool absent = false;
    ASSERT_EQ(exchange.stream.OpenReadDescriptor(pipe, absent), S_OK);
    std::vector<char> block(256 * 1024);
    std::uint64_t read = 0;
    std::uint64_t largest = before;
    bool intact = true;
    while (read < kLargeBody) {
        const ssize_t got = ::read(pipe, block.data(), block.size());
        ASSERT_GT(got, 0);
        for (ssize_t i = 0; i < got; i += 4093)
            intact = intact && block[static_cast<std::size_t>(i)] == BulkByte(read + static_cast<std::uint64_t>(i));
        read += static_cast<std::uint64_t>(got);
        std::this_thread::sleep_for(2ms);
        largest = std::max(largest, Resident());
    }
    ::close(pipe);
    EXPECT_TRUE(intact);
    std::cout << "server resident size: " << (before >> 10) << " KiB before, at most " << (largest >> 10)
              << " KiB while " << (read >> 20) << " MiB went through the pipe\n";
    if (kSizeMeans) {
        EXPECT_LE(largest, before + kAllowedGrowth);
    }
}

struct CutCase {
    const char* name;
    bool throughDescriptor;
};
void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }

class CutBody : public BodyDescriptorTest, public ::testing::WithParamInterface<CutCase> {};

// The origin ends the connection halfway through the announced body: both ways report the same
// failure, with the same transfer error behind it.
TEST_P(CutBody, FailsAsThroughRead)
{
    const StoringOrigin origin;
    const DescriptorsSetting setting(GetParam().throughDescriptor ? "1" : "0");
    const Exchange exchange = Execute(origin.Url("/cut/" + std::to_string(4 << 20)));
    const int output = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::int64_t received = 0;
    EXPECT_EQ(exchange.stream.ReadAllTo(output, received), VN_E_SHORT_BODY);
    ::close(output);
    EXPECT_EQ(received, 2 << 20);
    const VnCallFailure failure = VnLastCallFailure();
    EXPECT_EQ(failure.hr, VN_E_SHORT_BODY);
    EXPECT_EQ(failure.transferError, 12030u);
    EXPECT_EQ(failure.text, "the connection was aborted");
}

INSTANTIATE_TEST_SUITE_P(DescriptorWays, CutBody,
                         ::testing::Values(CutCase {"ThroughRead", false}, CutCase {"ThroughDescriptor", true}),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return info.param.name; });

// A client that closes its pipe mid-body, or lets go of the body's objects: the server's transfer
// ends, and its threads and descriptors come back.
TEST_F(BodyDescriptorTest, ClientThatLetsGoMidBodyEndsTheTransfer)
{
    Execute(m_origin.Url("/bulk/4096"));
    const std::size_t threads = ThreadCount(m_server);
    const std::size_t descriptors = DescriptorCount(m_server);
    const std::string url = m_origin.Url("/bulk/" + std::to_string(1ull << 30));
    const auto openAndRead = [&](Exchange& exchange, int& pipe) {
        bool absent = false;
        ASSERT_EQ(exchange.stream.OpenReadDescriptor(pipe, absent), S_OK);
        std::vector<char> block(1 << 20);
        ASSERT_GT(::read(pipe, block.data(), block.size()), 0);
    };
    for (const char* way : {"ClosesItsPipe", "ReleasesTheObjects", "LeavesTheBus"}) {
        SCOPED_TRACE(way);
        const std::string which = way;
        std::shared_ptr<CVnClientConnection> connection;
        ASSERT_EQ(CVnClientConnection::Open(m_bus.Address(), connection), S_OK);
        CVnConduvaClient access;
        ASSERT_EQ(CVnConduvaClient::Create(connection, access), S_OK);
        CVnWebSessionClient session;
        ASSERT_EQ(access.CreateSession(0, 0, 0, session), S_OK);
        Exchange exchange;
        ASSERT_EQ(session.CreateWebRequest(url, "GET", exchange.request), S_OK);
        ASSERT_EQ(exchange.request.Execute(exchange.result), S_OK);
        ASSERT_EQ(exchange.result.get_DataStream(exchange.stream), S_OK);
        int pipe = -1;
        openAndRead(exchange, pipe);
        if (which == "ClosesItsPipe") {
            ::close(pipe);
            std::int64_t length = 0;
            EXPECT_EQ(exchange.stream.GetReadOutcome(length), E_ABORT);  // given up by the client
        } else {
            if (which == "ReleasesTheObjects") {
                exchange.stream.Release();
                exchange.result.Release();
                exchange.request.Release();
            } else {
                g_dbus_connection_close_sync(connection->Raw(), nullptr, nullptr);
            }
            // The server closes its end: what the pipe still holds, then the end.
            std::vector<char> block(1 << 20);
            ssize_t got = 0;
            while ((got = ::read(pipe, block.data(), block.size())) > 0) {
            }
            EXPECT_EQ(got, 0);
            ::close(pipe);
        }
    }
    EXPECT_TRUE(Eventually([&] { return ThreadCount(m_server) <= threads + kThreadSlack; }))
        << ThreadCount(m_server) << " threads, " << threads << " before";
    EXPECT_TRUE(Eventually([&] { return DescriptorCount(m_server) <= descriptors + kDescriptorSlack; }))
        << DescriptorCount(m_server) << " descriptors, " << descriptors << " before";
    ExpectServerStillServes();
}

// With VN_CLIENT_BODY_DESCRIPTORS=0 the library reads and writes through the stream's calls: the
// body arrives whole, and the stream's descriptor was never opened (a later one gets the end).
TEST_F(BodyDescriptorTest, LibraryFallsBackToReadAndWrite)
{
    const DescriptorsSetting setting("0");
    const Exchange exchange = Execute(m_origin.Url("/large"));
    const int output = ::memfd_create("body", MFD_CLOEXEC);
    std::int64_t received = 0;
    EXPECT_EQ(exchange.stream.ReadAllTo(output, received), S_OK);
    EXPECT_EQ(received, static_cast<std::int64_t>(Origin::LargeBody().size()));
    std::string body(static_cast<std::size_t>(received), '\0');
    EXPECT_EQ(::pread(output, body.data(), body.size(), 0), received);
    EXPECT_TRUE(body == Origin::LargeBody());
    ::close(output);

    int pipe = -1;
    bool absent = true;
    ASSERT_EQ(exchange.stream.OpenReadDescriptor(pipe, absent), S_OK);
    char byte = 0;
    EXPECT_EQ(::read(pipe, &byte, 1), 0);
    ::close(pipe);
    std::int64_t length = -1;
    EXPECT_EQ(exchange.stream.GetReadOutcome(length), S_OK);
    EXPECT_EQ(length, 0);

    EXPECT_EQ(Send(m_origin.Url("/echo"), "POST", "through Write calls", true), S_OK);
    EXPECT_EQ(m_origin.LastBody(), "through Write calls");
}

}  // namespace
