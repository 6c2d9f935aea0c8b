// The local proxy and tunnels of the server process as their clients meet them: raw socket clients
// and libcurl in front, a real origin and echo servers behind, everything on 127.0.0.1. The server
// closes idle proxy connections after VN_LOCALPROXY_IDLE_MS, shortened here.
#include "server/credentials/LSACredentialsManager.h"
#include "server/localproxy/Socket.h"
#include "tests/e2e/VnEndToEndSupport.h"
#include "tests/localproxy/VnLoopbackClient.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vne2e;

constexpr int kIdleMs = 1500;

void SendText(int fd, const std::string& text)
{
    for (std::size_t sent = 0; sent < text.size();) {
        const ssize_t put = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (put <= 0)
            return;
        sent += static_cast<std::size_t>(put);
    }
}

// Everything the peer sends until it closes (or nothing comes for timeoutMs).
std::string ReadToEnd(int fd, int timeoutMs = 10000)
{
    return VnReadAtLeast(fd, std::string::npos, timeoutMs);
}

// Sends the bytes on a fresh connection to the port and reads until the peer closes.
std::string Exchange(int port, const std::string& bytes)
{
    const int fd = VnConnectLoopback(port);
    if (fd < 0)
        return {};
    SendText(fd, bytes);
    std::string answer = ReadToEnd(fd);
    ::close(fd);
    return answer;
}

// What the descriptors of the process are, for a failure message.
std::string DescribeDescriptors(pid_t pid)
{
    std::string text;
    std::error_code error;
    for (auto entry = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && entry != std::filesystem::directory_iterator(); entry.increment(error))
        text += entry->path().filename().string() + "->" + std::filesystem::read_symlink(entry->path(), error).string() + " ";
    return text;
}

// An origin that answers every connection with the same raw response, then closes.
class RawOrigin {
public:
    explicit RawOrigin(std::string response) : m_listener(CSocketServer::Blocking), m_response(std::move(response))
    {
        m_thread = std::thread([this] {
            for (;;) {
                const int fd = ::accept(m_listener.GetHandle(), nullptr, nullptr);
                if (fd < 0)
                    return;
                char request[8192];
                [[maybe_unused]] auto got = ::recv(fd, request, sizeof request, 0);
                SendText(fd, m_response);
                ::close(fd);
            }
        });
    }
    ~RawOrigin()
    {
        ::shutdown(m_listener.GetHandle(), SHUT_RDWR);
        m_thread.join();
    }
    int Port() const { return m_listener.GetPort(); }

private:
    CSocketServer m_listener;
    std::string m_response;
    std::thread m_thread;
};

// A remote host that takes its first connection and then answers no more: its backlog is full,
// so further connects wait for ever.
class StalledRemote {
public:
    // Listening with the smallest backlog: the kernel then queues one connection at most.
    StalledRemote() : m_listener(CSocketServer::Blocking) { ::listen(m_listener.GetHandle(), 0); }
    ~StalledRemote()
    {
        for (int fd : m_fillers)
            ::close(fd);
    }
    int Port() const { return m_listener.GetPort(); }
    // Takes the tunnel's first connection, then fills the backlog until a connect no longer completes.
    bool Stall()
    {
        m_accepted = m_listener.Accept();
        for (int i = 0; i < 16; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<std::uint16_t>(Port()));
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            m_fillers.push_back(fd);
            pollfd wait {fd, POLLOUT, 0};
            if (::poll(&wait, 1, 300) == 0)
                return m_accepted.has_value();
        }
        return false;
    }

private:
    CSocketServer m_listener;
    std::optional<CSocket> m_accepted;
    std::vector<int> m_fillers;
};

class LocalProxyEndToEndTest : public EndToEndTest {
protected:
    static void SetUpTestSuite() { ::setenv("VN_LOCALPROXY_IDLE_MS", std::to_string(kIdleMs).c_str(), 1); }
    static void TearDownTestSuite() { ::unsetenv("VN_LOCALPROXY_IDLE_MS"); }

    int StartProxy(const CVnWebSessionClient& session)
    {
        EXPECT_EQ(session.CreateProxy(m_proxy), S_OK);
        std::int32_t port = 0;
        EXPECT_EQ(m_proxy.get_LocalPort(port), S_OK);
        return port;
    }

    std::string Host() const { return "127.0.0.1:" + std::to_string(m_origin.Port()); }

    std::string Log() const
    {
        return vntest::ReadFile(m_bus.ConfigHome() + "/Varnel/VnConduva/Konfiguration/VnConduva.log");
    }

    int OpenTunnel(const CVnWebSessionClient& session, int remotePort, CVnWebTunnelClient& tunnel)
    {
        EXPECT_EQ(session.CreateTunnel("127.0.0.1", remotePort, tunnel), S_OK);
        std::int32_t localPort = 0;
        EXPECT_EQ(tunnel.get_LocalPort(localPort), S_OK);
        return localPort;
    }

    CVnWebProxyClient m_proxy;
};

// A body is exactly the Content-Length bytes after the head, whatever it holds.
TEST_F(LocalProxyEndToEndTest, BodiesReachTheOriginByteForByte)
{
    const int port = StartProxy(NewSession());
    std::string binary;
    for (int i = 0; i < 4096; ++i)
        binary += static_cast<char>(i * 7 % 256);
    const std::string bodies[] = {
        "line1\n\nline2",
        "{\n  \"a\": 1,\n\n  \"b\": [\r\n\r\n  ]\n}\n",
        "\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n",
        "trailing empty lines\n\n\n\n",
        binary,
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body.substr(0, 20));
        for (const char* lineEnd : {"\r\n", "\n"}) {
            const std::string head = std::string("POST ") + m_origin.Url("/echo") + " HTTP/1.1" + lineEnd + "Host: " +
                                     Host() + lineEnd + "Content-Type: application/octet-stream" + lineEnd +
                                     "Content-Length: " + std::to_string(body.size()) + lineEnd +
                                     "Connection: close" + lineEnd + lineEnd;
            const std::string answer = Exchange(port, head + body);
            EXPECT_EQ(answer.rfind("HTTP/1.1 201", 0), 0u) << answer;
            EXPECT_NE(answer.find("got " + std::to_string(body.size())), std::string::npos) << answer;
            EXPECT_TRUE(m_origin.LastBody() == body) << "the origin got " << m_origin.LastBody().size() << " bytes";
        }
    }
}

// What the proxy can't serve gets an HTTP error and the connection closes; nothing reaches the origin.
TEST_F(LocalProxyEndToEndTest, BadRequestsAreAnsweredAndClosed)
{
    const int port = StartProxy(NewSession());
    const std::string url = m_origin.Url("/echo");
    const std::string host = "\r\nHost: " + Host();
    struct Case {
        const char* name;
        std::string request;
        const char* status;
    };
    const std::vector<Case> cases = {
        {"blank before a colon", "GET " + url + " HTTP/1.1" + host + "\r\nContent-Length : 0\r\n\r\n", "HTTP/1.1 400"},
        {"obs-fold", "GET " + url + " HTTP/1.1" + host + "\r\nX-Long: a\r\n\tb\r\n\r\n", "HTTP/1.1 400"},
        {"Host that changes the path", "GET /hello HTTP/1.1\r\nHost: " + Host() + "/echo?\r\n\r\n", "HTTP/1.1 400"},
        {"CONNECT without a port", "CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
        {"garbage", "hello there\r\n\r\n", "HTTP/1.1 400"},
        {"binary junk", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), "HTTP/1.1 400"},
        {"no version", "GET " + url + host + "\r\n\r\n", "HTTP/1.1 400"},
        {"bare CR in a field", "GET " + url + " HTTP/1.1" + host + "\r\nX-Split: a\rb\r\n\r\n", "HTTP/1.1 400"},
        {"length not a number", "POST " + url + " HTTP/1.1" + host + "\r\nContent-Length: 2x\r\n\r\nab",
         "HTTP/1.1 400"},
        {"chunked body with a length too",
         "POST " + url + " HTTP/1.1" + host +
             "\r\nTransfer-Encoding: chunked\r\nContent-Length: 6\r\n\r\n2\r\nab\r\n0\r\n\r\n",
         "HTTP/1.1 400"},
        {"chunk size not a number",
         "POST " + url + " HTTP/1.1" + host + "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
         "HTTP/1.1 400"},
        {"head over 64 KiB",
         "GET " + url + " HTTP/1.1" + host + "\r\nX-Big: " + std::string(70 * 1024, 'b') + "\r\n\r\n", "HTTP/1.1 431"},
        {"head without end over 64 KiB",
         "GET " + url + " HTTP/1.1" + host + "\r\nX-Big: " + std::string(200 * 1024, 'b'), "HTTP/1.1 431"},
    };
    for (const Case& c : cases) {
        const std::string answer = Exchange(port, c.request);
        EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.name << ": " << answer.substr(0, 80);
    }
    EXPECT_EQ(m_origin.Requests(), 0);
    // Each refusal is one log record that names the client's port.
    const std::string log = Log();
    std::size_t records = 0;
    for (auto at = log.find("Refused with "); at != std::string::npos; at = log.find("Refused with ", at + 1))
        ++records;
    EXPECT_EQ(records, cases.size()) << log;
    EXPECT_NE(log.find("for the client at port "), std::string::npos);
}

// A method the request engine has no mode of its own for goes to the origin as the client wrote
// it, with its body.
TEST_F(LocalProxyEndToEndTest, PatchReachesTheOriginWithItsBody)
{
    const int port = StartProxy(NewSession());
    const std::string answer = Exchange(port, "PATCH " + m_origin.Url("/echo") + " HTTP/1.1\r\nHost: " + Host() +
                                                  "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nabcde");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_NE(answer.find("patched 5"), std::string::npos) << answer;
    EXPECT_EQ(m_origin.LastBody(), "abcde");
}

// A bare CR inside a header line of the origin's answer is refused too.
TEST_F(LocalProxyEndToEndTest, AnAnswerWithABareCrInAHeaderLineIsRefused)
{
    RawOrigin origin("HTTP/1.1 200 OK\r\nX-Split: a\rSet-Cookie: injected=1\r\nContent-Length: 2\r\n\r\nok");
    const int port = StartProxy(NewSession());
    const std::string target = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/";
    const std::string answer = Exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 502", 0), 0u) << answer;
    EXPECT_EQ(answer.find("injected"), std::string::npos) << answer;
}

// An answer the origin breaks off must not reach the client as complete: the connection ends without a
// closing chunk after what came.
struct CutAnswerCase {
    const char* name;
    const char* response;    // what the origin sends before it closes
    const char* mustNotEnd;  // an ending the client must not see
};

void PrintTo(const CutAnswerCase& c, std::ostream* out) { *out << c.name; }

class CutAnswerTest : public LocalProxyEndToEndTest, public ::testing::WithParamInterface<CutAnswerCase> {};

TEST_P(CutAnswerTest, ReachesTheClientAsCut)
{
    const CutAnswerCase& c = GetParam();
    RawOrigin origin(c.response);
    const int port = StartProxy(NewSession());
    const std::string target = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/";
    const std::string answer = Exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string ending = c.mustNotEnd;
    ASSERT_GE(answer.size(), ending.size()) << answer;
    EXPECT_NE(answer.substr(answer.size() - ending.size()), ending) << answer;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CutAnswerTest,
    ::testing::Values(
        CutAnswerCase {"ChunkedCutInsideAChunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n9\r\nwor",
                       "0\r\n\r\n"},
        CutAnswerCase {"ChunkedCutBetweenChunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
                       "0\r\n\r\n"},
        CutAnswerCase {"ShortOfItsLength", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nhello", "0\r\n\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Requests sent one after the other without waiting are answered in order.
TEST_F(LocalProxyEndToEndTest, PipelinedRequestsAreServedInOrder)
{
    const int port = StartProxy(NewSession());
    const std::string post = "POST " + m_origin.Url("/echo") + " HTTP/1.1\r\nHost: " + Host() +
                             "\r\nContent-Length: 5\r\n\r\n12345";
    const std::string get = "GET " + m_origin.Url("/hello") + " HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n";
    const std::string last = "GET " + m_origin.Url("/hello") + " HTTP/1.1\r\nHost: " + Host() + "\r\nConnection: close\r\n\r\n";
    const std::string answer = Exchange(port, post + get + "\r\n" + last);
    const auto first = answer.find("got 5");
    const auto second = answer.find(kHelloBody);
    const auto third = answer.find(kHelloBody, second + 1);
    EXPECT_EQ(answer.rfind("HTTP/1.1 201", 0), 0u) << answer;
    EXPECT_NE(first, std::string::npos) << answer;
    EXPECT_NE(second, std::string::npos) << answer;
    EXPECT_NE(third, std::string::npos) << answer;
    EXPECT_LT(first, second);
}

// A client that sends nothing is closed after the idle time; one in the middle of a head too.
TEST_F(LocalProxyEndToEndTest, IdleConnectionsAreClosed)
{
    const int port = StartProxy(NewSession());
    for (const std::string& start : {std::string(), "GET " + m_origin.Url("/hello") + " HTTP/1.1\r\n"}) {
        const int fd = VnConnectLoopback(port);
        ASSERT_GE(fd, 0);
        SendText(fd, start);
        pollfd wait {fd, POLLIN, 0};
        ASSERT_EQ(::poll(&wait, 1, kIdleMs * 10), 1) << "the proxy kept an idle connection";
        char byte;
        EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
        ::close(fd);
    }
}

// A request for the proxy's own address, or one that comes round through another of its proxies,
// gets 508 instead of being forwarded to itself.
TEST_F(LocalProxyEndToEndTest, RequestsThatLoopBackToTheProxyAreRefused)
{
    const int port = StartProxy(NewSession());
    const std::string self = "http://127.0.0.1:" + std::to_string(port) + "/";
    for (const std::string& target : {self, "http://localhost:" + std::to_string(port) + "/x"}) {
        const std::string answer = Exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(answer.rfind("HTTP/1.1 508", 0), 0u) << target << ": " << answer;
    }

    // A second proxy whose upstream is the first one, asked for the second one's own address.
    Configure({{"proxy/mode", "2"}, {"proxy/address", "127.0.0.1"}, {"proxy/port", std::to_string(port)}});
    CVnWebProxyClient second;
    ASSERT_EQ(NewSession().CreateProxy(second), S_OK);
    std::int32_t secondPort = 0;
    ASSERT_EQ(second.get_LocalPort(secondPort), S_OK);
    const std::string answer = Exchange(secondPort, "GET " + m_origin.Url("/hello") + " HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 508", 0), 0u) << answer;
    EXPECT_EQ(m_origin.Requests(), 0);
    EXPECT_NE(Log().find("Request refused: it would come back"), std::string::npos);

    Configure({{"proxy/mode", "0"}});
    ExpectServerStillServes();
}

// Ended connections give their descriptors back at once, not at the next accept.
TEST_F(LocalProxyEndToEndTest, DescriptorsComeBackAfterTenThousandConnections)
{
    const int port = StartProxy(NewSession());
    const std::string request = "GET " + m_origin.Url("/hello") + " HTTP/1.1\r\nHost: " + Host() + "\r\nConnection: close\r\n\r\n";
    // Requests at once, as below, so that the request engine's reused connections are there already.
    std::vector<std::future<std::string>> warmUp;
    for (int i = 0; i < 4; ++i)
        warmUp.push_back(std::async(std::launch::async, [&] { return Exchange(port, request); }));
    for (auto& answer : warmUp)
        ASSERT_NE(answer.get().find(kHelloBody), std::string::npos);
    const auto pid = m_bus.ServerPid();
    ASSERT_TRUE(pid);
    const auto settle = [&](int bound) {
        int open = vntest::OpenDescriptors(std::to_string(*pid));
        for (int i = 0; i < 200 && open > bound; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            open = vntest::OpenDescriptors(std::to_string(*pid));
        }
        return open;
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int start = vntest::OpenDescriptors(std::to_string(*pid));
    const std::string before = DescribeDescriptors(*pid);

    constexpr int kConnections = 10000;
    constexpr int kServed = 200;  // every 50th connection carries a request to the origin
    std::vector<std::future<int>> workers;
    for (int w = 0; w < 4; ++w)
        workers.push_back(std::async(std::launch::async, [&, w] {
            int served = 0;
            for (int i = w; i < kConnections; i += 4) {
                if (i % (kConnections / kServed) == 0) {
                    served += Exchange(port, request).find(kHelloBody) != std::string::npos;
                    continue;
                }
                const int fd = VnConnectLoopback(port);
                if (i % 2 == 0 && fd >= 0)
                    SendText(fd, "GET / HTTP/1.1\r\n");  // half a head, then gone
                if (fd >= 0)
                    ::close(fd);
            }
            return served;
        }));
    int served = 0;
    for (auto& worker : workers)
        served += worker.get();
    EXPECT_EQ(served, kServed);
    EXPECT_LE(settle(start), start) << "at the start: " << before << "\nnow: " << DescribeDescriptors(*pid);
    ExpectServerStillServes();
    EXPECT_NE(Exchange(port, request).find(kHelloBody), std::string::npos);
}

// With its descriptors spent the server refuses new connections, says why, and serves again as
// soon as descriptors are free; it never takes its own user's clients for another user's.
TEST_F(LocalProxyEndToEndTest, ShortOfDescriptorsTheProxyRefusesAndRecovers)
{
    const int port = StartProxy(NewSession());
    const std::string request = "GET " + m_origin.Url("/hello") + " HTTP/1.1\r\nHost: " + Host() + "\r\nConnection: close\r\n\r\n";
    ASSERT_NE(Exchange(port, request).find(kHelloBody), std::string::npos);
    const auto pid = m_bus.ServerPid();
    ASSERT_TRUE(pid);
    rlimit saved {};
    ASSERT_EQ(::prlimit(*pid, RLIMIT_NOFILE, nullptr, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(vntest::OpenDescriptors(std::to_string(*pid)) + 20);
    ASSERT_EQ(::prlimit(*pid, RLIMIT_NOFILE, &tight, nullptr), 0);

    std::vector<int> held;  // each holds one descriptor of the server
    for (int i = 0; i < 40; ++i)
        if (const int fd = VnConnectLoopback(port); fd >= 0)
            held.push_back(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(Exchange(port, request).find(kHelloBody), std::string::npos) << "served without descriptors";
    for (int fd : held)
        ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_NE(Exchange(port, request).find(kHelloBody), std::string::npos) << "not served again once descriptors were free";
    ASSERT_EQ(::prlimit(*pid, RLIMIT_NOFILE, &saved, nullptr), 0);

    const std::string log = Log();
    EXPECT_NE(log.find("Connection refused: the server has no descriptors left."), std::string::npos);
    EXPECT_EQ(log.find("belongs to another user"), std::string::npos);
    EXPECT_NE(Exchange(port, request).find(kHelloBody), std::string::npos);
}

// Every client of a tunnel gets a remote connection of its own and only its own bytes.
TEST_F(LocalProxyEndToEndTest, TwoClientsOfOneTunnelEachGetOnlyTheirOwnBytes)
{
    EchoServer echo;
    CVnWebTunnelClient tunnel;
    const int port = OpenTunnel(NewSession(), echo.Port(), tunnel);
    const int first = VnConnectLoopback(port);
    const int second = VnConnectLoopback(port);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    SendText(first, "secret-of-client-1");
    EXPECT_EQ(VnReadAtLeast(first, 18), "secret-of-client-1");
    EXPECT_EQ(VnReadAtLeast(second, 1, 500), "") << "the second client saw the first one's bytes";
    ::close(first);  // the echo server serves one connection at a time
    SendText(second, "client-2");
    EXPECT_EQ(VnReadAtLeast(second, 8), "client-2");
    ::close(second);
}

// A client that sends and shuts its writing side gets its answer; the remote side sees the end.
TEST_F(LocalProxyEndToEndTest, AHalfCloseIsPassedOnBothWays)
{
    EchoServer echo;  // echoes until the end of data, then closes
    CVnWebTunnelClient tunnel;
    const int port = OpenTunnel(NewSession(), echo.Port(), tunnel);
    const int fd = VnConnectLoopback(port);
    ASSERT_GE(fd, 0);
    const std::string large = Origin::LargeBody();
    std::thread writer([&] {
        SendText(fd, large);
        ::shutdown(fd, SHUT_WR);
    });
    const std::string echoed = ReadToEnd(fd);
    writer.join();
    EXPECT_TRUE(echoed == large) << "the echo and then the end of data came back: " << echoed.size() << " bytes";
    ::close(fd);
}

// A tunnel whose remote doesn't answer holds up only its own new client.
TEST_F(LocalProxyEndToEndTest, ADeadRemoteHoldsUpNoOtherTunnel)
{
    StalledRemote dead;
    EchoServer healthy;
    const CVnWebSessionClient session = NewSession();
    CVnWebTunnelClient stalledTunnel, healthyTunnel;
    const int stalledPort = OpenTunnel(session, dead.Port(), stalledTunnel);
    const int healthyPort = OpenTunnel(session, healthy.Port(), healthyTunnel);
    const int first = VnConnectLoopback(stalledPort);  // takes the connection opened at the start
    ASSERT_TRUE(dead.Stall());
    const int waiting = VnConnectLoopback(stalledPort);  // its connect waits for the dead remote
    ASSERT_GE(waiting, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const int client = VnConnectLoopback(healthyPort);
    ASSERT_GE(client, 0);
    SendText(client, "ping");
    EXPECT_EQ(VnReadAtLeast(client, 4, 10000), "ping") << "the healthy tunnel was not served";
    for (int fd : {first, waiting, client})
        ::close(fd);
}

// An origin that takes uploads as they arrive: it tells when the first bytes of a body came and
// answers with how many it got and how they were framed.
class UploadOrigin {
public:
    UploadOrigin()
    {
        const auto take = [this](const httplib::Request& request, httplib::Response& response,
                                 const httplib::ContentReader& reader) {
            std::uint64_t received = 0;
            reader([&](const char*, std::size_t length) {
                if (received == 0 && length > 0)
                    FirstBytesCame();
                received += length;
                return true;
            });
            const std::string framing = request.get_header_value("Transfer-Encoding");
            response.set_content("got " + std::to_string(received) + " " + (framing.empty() ? "length" : framing),
                                 "text/plain");
        };
        m_server.Post("/upload", take);
        m_server.Put("/upload", take);
        m_server.Patch("/upload", take);
        // Asks for Digest credentials only once the body is in (a HEAD finds nothing to guard).
        m_server.Post(
            "/guarded", [](const httplib::Request&, httplib::Response& response, const httplib::ContentReader& reader) {
                reader([](const char*, std::size_t) { return true; });
                response.status = 401;
                response.set_header("WWW-Authenticate", R"(Digest realm="VnGuard", nonce="4e6f6e6365", qop="auth")");
                response.set_content("who are you", "text/plain");
            });
        m_server.set_keep_alive_max_count(1);
        m_port = m_runner.Start(m_server);
    }
    std::string Url(const std::string& path = "/upload") const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    std::string Host() const { return "127.0.0.1:" + std::to_string(m_port); }
    // Ready once the body of the next upload has begun to arrive.
    std::future<void> NextFirstBytes()
    {
        std::lock_guard guard(m_lock);
        m_firstBytes = std::promise<void>();
        m_armed = true;
        return m_firstBytes.get_future();
    }

private:
    void FirstBytesCame()
    {
        std::lock_guard guard(m_lock);
        if (m_armed)
            m_firstBytes.set_value();
        m_armed = false;
    }

    httplib::Server m_server;
    vntest::HttplibRunner m_runner;
    int m_port = 0;
    std::mutex m_lock;
    std::promise<void> m_firstBytes;
    bool m_armed = false;
};

std::string Chunk(const std::string& data)
{
    std::ostringstream size;
    size << std::hex << data.size();
    return size.str() + "\r\n" + data + "\r\n";
}

// A chunked body goes to the origin as it arrives, chunked again: the origin has its first bytes
// while the client still holds its last chunk back, whatever the method.
TEST_F(LocalProxyEndToEndTest, AChunkedUploadStreamsBeforeItsLastChunk)
{
    UploadOrigin origin;
    const int port = StartProxy(NewSession());
    for (const char* method : {"POST", "PUT", "PATCH"}) {
        SCOPED_TRACE(method);
        const int fd = VnConnectLoopback(port);
        ASSERT_GE(fd, 0);
        std::future<void> firstBytes = origin.NextFirstBytes();
        SendText(fd, std::string(method) + " " + origin.Url() + " HTTP/1.1\r\nHost: " + origin.Host() +
                         "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + Chunk(std::string(1000, 'f')));
        // A bound for a proxy that waits for the whole body; the wait ends as soon as bytes come.
        const bool streamed = firstBytes.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        EXPECT_TRUE(streamed) << "the origin saw nothing before the last chunk";
        SendText(fd, Chunk("last") + "0\r\nX-Trailer: t\r\n\r\n");
        const std::string answer = ReadToEnd(fd, 30000);
        ::close(fd);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
        EXPECT_NE(answer.find("got 1004 chunked"), std::string::npos) << answer;
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::uint64_t kLargeChunkedBody = 4ull << 20;  // the sanitizers' server moves bytes several times slower
#else
constexpr std::uint64_t kLargeChunkedBody = (64ull << 20) + (1ull << 20);  // past the bound of a collected body
#endif

// A chunked body has no bound of its own: it streams whole, in blocks of any size.
TEST_F(LocalProxyEndToEndTest, ALargeChunkedUploadReachesTheOriginWhole)
{
    UploadOrigin origin;
    const int port = StartProxy(NewSession());
    const int fd = VnConnectLoopback(port);
    ASSERT_GE(fd, 0);
    SendText(fd, "POST " + origin.Url() + " HTTP/1.1\r\nHost: " + origin.Host() +
                     "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
    const std::string block = Origin::LargeBody();
    for (std::uint64_t sent = 0; sent < kLargeChunkedBody;) {
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), kLargeChunkedBody - sent));
        SendText(fd, Chunk(block.substr(0, count)));
        sent += count;
    }
    SendText(fd, "0\r\n\r\n");
    const std::string answer = ReadToEnd(fd, 60000);
    ::close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("got " + std::to_string(kLargeChunkedBody) + " chunked"), std::string::npos) << answer;
}

// Sends a chunked upload of the body through the proxy on port and reads the answer to the end.
std::string ChunkedUpload(int port, const std::string& url, const std::string& host, const std::string& body)
{
    return Exchange(port, "POST " + url + " HTTP/1.1\r\nHost: " + host +
                              "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + Chunk(body) +
                              "0\r\n\r\n");
}

// Behind a proxy that asks for credentials, the HEAD probe meets its challenge before the body
// goes out: Basic can be sent with every request, so the body streams; Digest and NTLM may need
// the body twice, so it is collected and goes out with its length.
TEST_F(LocalProxyEndToEndTest, AChunkedUploadBehindAnAuthenticatingSquid)
{
    using vntest::TestSquid;
    struct Case {
        TestSquid::Scheme scheme;
        const char* framing;
    };
    ::chmod(m_folder.Path().c_str(), 0711);  // squid's helpers run as the proxy user
    UploadOrigin origin;
    const std::string body(200 * 1024, 'u');
    for (const Case& c : {Case{TestSquid::Scheme::Basic, "chunked"}, Case{TestSquid::Scheme::Digest, "length"},
                          Case{TestSquid::Scheme::Ntlm, "length"}}) {
        SCOPED_TRACE(c.framing);
        TestSquid::Options options;
        options.scheme = c.scheme;
        options.realm = "VnE2E";
        TestSquid squid(m_folder.Sub("squid" + std::to_string(static_cast<int>(c.scheme))), options);
        ASSERT_TRUE(squid.Ready());
        Configure({{"proxy/mode", "2"}, {"proxy/address", "127.0.0.1"}, {"proxy/port", std::to_string(squid.Port())}});
        {
            VnCredentialsManagers::LSACredentialsManager store;
            ASSERT_TRUE(store.WriteCredentials(squid.Key(), options.user, options.password));
        }
        CVnWebSessionClient session;  // interactive: proxy credentials come from the store
        ASSERT_EQ(m_access.CreateSession(0, 0, 1, session), S_OK);
        const std::string answer = ChunkedUpload(StartProxy(session), origin.Url(), origin.Host(), body);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 300);
        EXPECT_NE(answer.find("got " + std::to_string(body.size())), std::string::npos) << answer.substr(0, 300);
        // squid passes a chunked body on as it came: the origin sees how the proxy sent it.
        EXPECT_NE(answer.find(std::string(" ") + c.framing), std::string::npos) << answer.substr(0, 300);
    }
}

// A body that streamed can't be sent again: a challenge that comes only after it (the origin
// guards the upload, not its HEAD) is the client's answer, for the client to meet.
TEST_F(LocalProxyEndToEndTest, AChallengeAfterAStreamedBodyIsPassedOn)
{
    UploadOrigin origin;
    const int port = StartProxy(NewSession());
    const std::string answer = ChunkedUpload(port, origin.Url("/guarded"), origin.Host(), std::string(50000, 'g'));
    EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer.substr(0, 300);
    EXPECT_NE(answer.find("Digest realm=\"VnGuard\""), std::string::npos) << answer.substr(0, 300);
    EXPECT_NE(answer.find("who are you"), std::string::npos) << answer.substr(0, 300);
}

}  // namespace
