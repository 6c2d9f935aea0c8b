#include "server/localproxy/VnProxySocket.h"
#include "server/localproxy/VnWebProxy.h"
#include "tests/localproxy/VnEchoServer.h"
#include "tests/localproxy/VnLoopbackClient.h"
#include "tests/support/VnHttplibRunner.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// A client that takes nothing is closed after a second here, not after a minute (read once, when
// the first answer goes out).
const bool kShortSendBound = [] { return ::setenv("VN_LOCALPROXY_SEND_TIMEOUT_MS", "1000", 1) == 0; }();

// An origin on 127.0.0.1 that the proxy forwards to.
class Origin {
public:
    Origin()
    {
        // Every stalled client of the pool holds an origin thread that streams to it; the clients
        // behind them need threads of their own.
        server_.new_task_queue = [] { return new httplib::ThreadPool(2 * CVnProxySocketManager::kMaxThreads + 8); };
        server_.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
        server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(1 << 20, 'b'), "application/octet-stream");
        });
        // Larger than what the sockets between the proxy and a client that stopped reading hold.
        server_.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(std::size_t{64} << 20, "application/octet-stream",
                                     [](size_t, size_t length, httplib::DataSink& sink) {
                                         static const std::string block(64 << 10, 'e');
                                         return sink.write(block.data(), std::min(length, block.size()));
                                     });
        });
        server_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            res.set_content("slow", "text/plain");
        });
        server_.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
                if (offset < 30000) {
                    const std::string piece(10000, 'c');
                    sink.write(piece.data(), piece.size());
                } else {
                    sink.done();
                }
                return true;
            });
        });
        server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content("got:" + req.body, "text/plain");
        });
        server_.Patch("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content("patched:" + req.body, "text/plain");
        });
        // The request's fields as the origin received them, one "name: value" line each.
        server_.Get("/fields", [](const httplib::Request& req, httplib::Response& res) {
            std::string text;
            for (const auto& [name, value] : req.headers)
                if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" && name != "LOCAL_PORT")
                    text += name + ": " + value + "\n";
            res.set_content(text, "text/plain");
        });
        server_.Get("/login", [](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", "/hello");
            res.headers.emplace("Set-Cookie", "session=1; Path=/");
            res.headers.emplace("Set-Cookie", "theme=dark; Path=/");
            res.set_content("moved", "text/plain");
        });
        server_.Get("/private", [](const httplib::Request& req, httplib::Response& res) {
            if (req.get_header_value("Authorization") == "Basic dTpw") {
                res.set_content("secret", "text/plain");
                return;
            }
            res.status = 401;
            res.set_header("WWW-Authenticate", "Basic realm=\"origin\"");
            res.set_content("who are you", "text/plain");
        });
        server_.Get("/proxyauth", [](const httplib::Request&, httplib::Response& res) {
            res.status = 407;
            res.set_header("Proxy-Authenticate", "Basic realm=\"not a proxy\"");
            res.set_content("origin wants proxy credentials", "text/plain");
        });
        // The head at once, the body only when the test lets it go (or after 10 s).
        server_.Get("/stalled", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(4, "text/plain", [this](size_t, size_t, httplib::DataSink& sink) {
                std::unique_lock lock(stallLock_);
                stallEnded_.wait_for(lock, std::chrono::seconds(10), [this] { return !stalling_; });
                sink.write("late", 4);
                return true;
            });
        });
        port_ = runner_.Start(server_);
    }
    ~Origin() { EndStall(); }
    void EndStall()
    {
        {
            std::lock_guard lock(stallLock_);
            stalling_ = false;
        }
        stallEnded_.notify_all();
    }
    int port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    std::mutex stallLock_;
    std::condition_variable stallEnded_;
    bool stalling_ = true;
    httplib::Server server_;
    int port_ = 0;
    vntest::HttplibRunner runner_;
};

CConfigData DirectSettings()
{
    CConfigData data = CConfigData::Defaults();
    data.m_UseSystemProxy = false;
    data.m_ProxyMode = ProxyNone;
    return data;
}

class LocalProxyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vnproxytest.XXXXXX";
        home_ = ::mkdtemp(pattern);
        ::setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
        proxy_ = CVnWebProxy::Create();
        ASSERT_TRUE(proxy_);
        ASSERT_EQ(proxy_->Start(DirectSettings(), 0), S_OK);
        proxy_->get_LocalPort(port_);
    }
    void TearDown() override
    {
        proxy_.reset();
        std::filesystem::remove_all(home_);
    }

    // A raw client that sends the pieces and reads until the connection closes or a response of
    // the expected size has come.
    int Connect() const
    {
        const int fd = VnConnectLoopback(port_);
        EXPECT_GE(fd, 0);
        return fd;
    }
    static std::string ReadUntil(int fd, const std::string& marker, int timeoutMs = 10000)
    {
        std::string got;
        char buffer[65536];
        while (got.find(marker) == std::string::npos) {
            pollfd wait {fd, POLLIN, 0};
            if (::poll(&wait, 1, timeoutMs) <= 0)
                break;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }
    static void SendText(int fd, const std::string& text) { ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size())); }

    Origin origin_;
    std::string home_;
    std::shared_ptr<CVnWebProxy> proxy_;
    std::int32_t port_ = 0;
};

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* out)
{
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// Fetches a URL through the local proxy with libcurl, as an application would.
std::pair<long, std::string> FetchThroughProxy(int proxyPort, const std::string& url, const std::string& post = {})
{
    CURL* curl = curl_easy_init();
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, ("http://127.0.0.1:" + std::to_string(proxyPort)).c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    if (!post.empty())
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post.c_str());
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    return {status, body};
}

TEST_F(LocalProxyTest, ListensOnLoopback)
{
    std::string host;
    proxy_->get_LocalHost(host);
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_GT(port_, 0);
    auto second = CVnWebProxy::Create();
    std::int32_t secondPort = 0;
    second->get_LocalPort(secondPort);
    EXPECT_NE(secondPort, port_);
}

TEST_F(LocalProxyTest, CurlFetchesThroughTheProxy)
{
    const auto [status, body] = FetchThroughProxy(port_, origin_.url("/hello"));
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "hello");
    const auto posted = FetchThroughProxy(port_, origin_.url("/echo"), "0123456789");
    EXPECT_EQ(posted.first, 200);
    EXPECT_EQ(posted.second, "got:0123456789");
    const auto chunked = FetchThroughProxy(port_, origin_.url("/chunked"));
    EXPECT_EQ(chunked.first, 200);
    EXPECT_EQ(chunked.second, std::string(30000, 'c'));
}

TEST_F(LocalProxyTest, RawRequestsInEveryShape)
{
    const std::string host = "127.0.0.1:" + std::to_string(origin_.port());
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"absolute form", {"GET " + origin_.url("/hello") + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n"}, "hello"},
        {"origin form", {"GET /hello HTTP/1.1\r\nHost: " + host + "\r\n\r\n"}, "hello"},
        {"three pieces", {"GE", "T /hello HTTP/1.1\r\nHo", "st: " + host + "\r\n\r\n"}, "hello"},
        {"bare line feeds", {"GET /hello HTTP/1.1\nHost: " + host + "\n\n"}, "hello"},
        {"body with the headers",
         {"POST /echo HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 10\r\n\r\n0123456789"},
         "got:0123456789"},
        {"body in two later reads",
         {"POST /echo HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 10\r\n\r\n", "01234", "56789"},
         "got:0123456789"},
        {"chunked body with an extension and a trailer",
         {"POST /echo HTTP/1.1\r\nHost: " + host +
          "\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n0123\r\n6;x=1\r\n456789\r\n0\r\nX-T: t\r\n\r\n"},
         "got:0123456789"},
        {"chunked body split inside its framing",
         {"POST /echo HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: chunked\r\n\r\n", "a\r", "\n01234",
          "56789\r\n0", "\r\n\r\n"},
         "got:0123456789"},
        {"PATCH with a chunked body",
         {"PATCH /echo HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
         "patched:abc"},
        {"Expect: 100-continue answered",
         {"POST /echo HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n", "abc"},
         "got:abc"},
    };
    for (const Case& c : cases) {
        const int fd = Connect();
        for (const std::string& piece : c.pieces) {
            SendText(fd, piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::string response = ReadUntil(fd, c.expected);
        const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
        if (response.rfind(interim, 0) == 0)
            response.erase(0, interim.size());
        EXPECT_EQ(response.rfind("HTTP/1.1 200", 0), 0u) << c.name << ": " << response;
        EXPECT_NE(response.find(c.expected), std::string::npos) << c.name;
        ::close(fd);
    }
}

TEST_F(LocalProxyTest, RequestsTheProxyCannotServeAreAnsweredAndClosed)
{
    struct Case {
        const char* name;
        std::string request;
        const char* status;
    };
    const std::vector<Case> cases = {
        {"no Host", "GET /hello HTTP/1.1\r\nAccept: */*\r\n\r\n", "HTTP/1.1 400"},
        {"unreachable origin", "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", "HTTP/1.1 502"},
    };
    for (const Case& c : cases) {
        const int fd = Connect();
        SendText(fd, c.request);
        const std::string response = ReadUntil(fd, "\n\n\n<never>");  // reads until the proxy closes
        EXPECT_EQ(response.rfind(c.status, 0), 0u) << c.name << ": " << response;
        ::close(fd);
    }
}

TEST_F(LocalProxyTest, TwoRequestsOnOneConnection)
{
    const std::string host = "127.0.0.1:" + std::to_string(origin_.port());
    const int fd = Connect();
    for (int round = 0; round < 2; ++round) {
        SendText(fd, "GET /hello HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
        const std::string response = ReadUntil(fd, "hello");
        EXPECT_NE(response.find("hello"), std::string::npos) << "round " << round;
    }
    ::close(fd);
}

TEST_F(LocalProxyTest, SlowReaderGetsTheWholeMegabyte)
{
    const std::string host = "127.0.0.1:" + std::to_string(origin_.port());
    const int fd = Connect();
    SendText(fd, "GET /big HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    std::string got;
    char buffer[4096];
    const auto headerEnd = [&] { return got.find("\r\n\r\n"); };
    while (headerEnd() == std::string::npos || got.size() - headerEnd() - 4 < (1u << 20)) {
        pollfd wait {fd, POLLIN, 0};
        if (::poll(&wait, 1, 10000) <= 0)
            break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        got.append(buffer, static_cast<std::size_t>(n));
        if (got.size() < (256u << 10))
            std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    ASSERT_NE(headerEnd(), std::string::npos);
    EXPECT_EQ(got.size() - headerEnd() - 4, 1u << 20);
    ::close(fd);
}

TEST_F(LocalProxyTest, ASlowResponseDoesNotHoldUpOtherConnections)
{
    auto slow = std::async(std::launch::async, [&] { return FetchThroughProxy(port_, origin_.url("/slow")); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto fast = FetchThroughProxy(port_, origin_.url("/hello"));
    EXPECT_EQ(fast.second, "hello");
    EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the fast request waited for the slow one";
    EXPECT_EQ(slow.get().second, "slow");
}

// The client gets the head while the origin holds back the body; releasing the proxy then ends
// the exchange without waiting for the origin, and the client sees the connection end short.
TEST_F(LocalProxyTest, AStalledBodyHasItsHeadSentAndEndsWithTheProxy)
{
    const int fd = Connect();
    SendText(fd, "GET " + origin_.url("/stalled") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string head = ReadUntil(fd, "\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Length: 4"), std::string::npos) << head;
    auto released = std::async(std::launch::async, [&] { proxy_.reset(); });
    ASSERT_EQ(released.wait_for(std::chrono::seconds(8)), std::future_status::ready) << "the release waited for the origin";
    const std::string rest = ReadUntil(fd, "late", 2000);
    EXPECT_EQ(rest.find("late"), std::string::npos);
    ::close(fd);
    origin_.EndStall();
}

TEST_F(LocalProxyTest, ReleasingTheProxyClosesItsPortAndConnections)
{
    const int open = Connect();
    proxy_.reset();
    char byte;
    pollfd wait {open, POLLIN, 0};
    ASSERT_EQ(::poll(&wait, 1, 5000), 1);
    EXPECT_LE(::recv(open, &byte, 1, 0), 0);  // closed (reset when still in the backlog)
    ::close(open);

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

// Reads until the peer closes the connection (or nothing comes for 10 s).
std::string ReadToEnd(int fd) { return VnReadAtLeast(fd, std::string::npos, 10000); }

TEST_F(LocalProxyTest, ConnectRelaysBytesBothWaysUntilBothEnd)
{
    vntest::EchoServer echo;
    const std::string authority = "127.0.0.1:" + std::to_string(echo.port());
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    struct Case {
        const char* name;
        std::string firstSend;  // the CONNECT head and whatever the client sends with it
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"waits for the answer", "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n", "conn1:ping"},
        {"sends before the answer", "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\nearly,",
         "conn2:early,ping"},
        {"HTTP/1.0 and no Host", "CONNECT " + authority + " HTTP/1.0\r\n\r\n", "conn3:ping"},
    };
    for (const Case& c : cases) {
        const int fd = Connect();
        SendText(fd, c.firstSend);
        // The origin's greeting may come with the answer to CONNECT.
        std::string got = ReadUntil(fd, established);
        ASSERT_EQ(got.rfind(established, 0), 0u) << c.name << ": " << got;
        SendText(fd, "ping");
        got += VnReadAtLeast(fd, established.size() + c.expected.size() - got.size());
        EXPECT_EQ(got, established + c.expected) << c.name;
        // The client's end of data reaches the origin, which closes; its end comes back.
        ::shutdown(fd, SHUT_WR);
        EXPECT_TRUE(vntest::ClosedByPeer(fd)) << c.name;
        ::close(fd);
    }
}

TEST_F(LocalProxyTest, CurlTunnelsThroughConnect)
{
    CURL* curl = curl_easy_init();
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, origin_.url("/echo").c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, ("http://127.0.0.1:" + std::to_string(port_)).c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    const std::string upload(200 << 10, 'u');
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, upload.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(upload.size()));
    curl_slist* fields = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, fields);
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
    long connectCode = 0;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    curl_slist_free_all(fields);
    EXPECT_EQ(connectCode, 200);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body.size(), upload.size() + 4);
    const std::string expected = "got:" + upload;
    const auto differs = std::mismatch(body.begin(), body.end(), expected.begin(), expected.end());
    EXPECT_TRUE(differs.first == body.end()) << "the body differs at byte " << (differs.first - body.begin()) << ": "
                                             << body.substr(static_cast<std::size_t>(differs.first - body.begin()), 80);
}

// Each of these would reach a server in a form other parsers read differently, or not at all.
TEST_F(LocalProxyTest, RefusedHeadsAndTunnels)
{
    const std::string host = "127.0.0.1:" + std::to_string(origin_.port());
    const std::string own = "127.0.0.1:" + std::to_string(port_);
    struct Case {
        const char* name;
        std::string request;
        const char* status;
    };
    const std::vector<Case> cases = {
        {"CONNECT without a port", "CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
        {"CONNECT to a path", "CONNECT " + host + "/x HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
        {"CONNECT to a closed port", "CONNECT 127.0.0.1:1 HTTP/1.1\r\n\r\n", "HTTP/1.1 502"},
        {"CONNECT to this proxy", "CONNECT " + own + " HTTP/1.1\r\n\r\n", "HTTP/1.1 508"},
        {"blank before a colon", "GET /hello HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding : chunked\r\n\r\n",
         "HTTP/1.1 400"},
        {"obs-fold", "GET /hello HTTP/1.1\r\nHost: " + host + "\r\nX-Long: one\r\n  two\r\n\r\n", "HTTP/1.1 400"},
        {"control character in a value",
         "GET /hello HTTP/1.1\r\nHost: " + host +
             "\r\nX-A: a\x01"
             "b\r\n\r\n",
         "HTTP/1.1 400"},
        {"control character in a name",
         "GET /hello HTTP/1.1\r\nHost: " + host +
             "\r\nX\x7f"
             "A: b\r\n\r\n",
         "HTTP/1.1 400"},
        {"line without a colon", "GET /hello HTTP/1.1\r\nHost: " + host + "\r\nnocolon\r\n\r\n", "HTTP/1.1 400"},
        {"Host with a path", "GET /hello HTTP/1.1\r\nHost: " + host + "/private?\r\n\r\n", "HTTP/1.1 400"},
        {"Host with a user", "GET /hello HTTP/1.1\r\nHost: user@" + host + "\r\n\r\n", "HTTP/1.1 400"},
        {"target neither URL nor path", "GET hello HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 400"},
        {"chunked and a length",
         "POST /echo HTTP/1.1\r\nHost: " + host +
             "\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         "HTTP/1.1 400"},
        {"another transfer coding",
         "POST /echo HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400"},
        {"chunk size not a number",
         "POST /echo HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n", "HTTP/1.1 400"},
        {"origin asks for proxy credentials", "GET /proxyauth HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 502"},
    };
    for (const Case& c : cases) {
        const int fd = Connect();
        SendText(fd, c.request);
        const std::string response = ReadToEnd(fd);
        EXPECT_EQ(response.rfind(c.status, 0), 0u) << c.name << ": " << response;
        ::close(fd);
    }
}

// IPv6 literals in brackets are authorities like any other: the parser takes them, and the
// request fails only where nothing listens (502), never as a malformed request (400).
TEST_F(LocalProxyTest, IPv6AuthoritiesPassTheParser)
{
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"CONNECT", "CONNECT [::1]:1 HTTP/1.1\r\nHost: [::1]:1\r\n\r\n"},
        {"absolute form", "GET http://[::1]:1/x HTTP/1.1\r\nHost: [::1]:1\r\n\r\n"},
        {"origin form", "GET /x HTTP/1.1\r\nHost: [::1]:1\r\n\r\n"},
    };
    for (const auto& [name, request] : cases) {
        const int fd = Connect();
        SendText(fd, request);
        const std::string response = ReadToEnd(fd);
        EXPECT_EQ(response.rfind("HTTP/1.1 502", 0), 0u) << name << ": " << response;
        ::close(fd);
    }
}

// What a proxy passes on unchanged (RFC 9110): redirects, the origin's 401, every occurrence of a
// repeated field, any method; and what it keeps to itself: the fields of the client's connection.
TEST_F(LocalProxyTest, AnswersPassThroughAndHopByHopFieldsStay)
{
    const std::string host = "127.0.0.1:" + std::to_string(origin_.port());
    {
        const int fd = Connect();
        SendText(fd, "GET /login HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
        const std::string answer = ReadUntil(fd, "moved");
        EXPECT_EQ(answer.rfind("HTTP/1.1 302", 0), 0u) << answer;
        EXPECT_NE(answer.find("Location: /hello\r\n"), std::string::npos) << answer;
        const auto first = answer.find("Set-Cookie: session=1; Path=/\r\n");
        const auto second = answer.find("Set-Cookie: theme=dark; Path=/\r\n");
        EXPECT_NE(first, std::string::npos) << answer;
        EXPECT_NE(second, std::string::npos) << answer;
        EXPECT_LT(first, second) << answer;
        ::close(fd);
    }
    {
        const int fd = Connect();
        SendText(fd, "GET /private HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
        const std::string challenge = ReadUntil(fd, "who are you");
        EXPECT_EQ(challenge.rfind("HTTP/1.1 401", 0), 0u) << challenge;
        EXPECT_NE(challenge.find("WWW-Authenticate: Basic realm=\"origin\""), std::string::npos) << challenge;
        SendText(fd, "GET /private HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Basic dTpw\r\n\r\n");
        EXPECT_NE(ReadUntil(fd, "secret").find("secret"), std::string::npos);
        SendText(fd, "PATCH /echo HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 5\r\n\r\nabcde");
        EXPECT_NE(ReadUntil(fd, "patched:abcde").find("patched:abcde"), std::string::npos);
        ::close(fd);
    }
    {
        const int fd = Connect();
        SendText(fd, "GET http://" + host +
                         "/fields HTTP/1.1\r\nHost: elsewhere.invalid\r\n"
                         "Proxy-Authorization: Basic c2VjcmV0OnNlY3JldA==\r\nConnection: X-Private, keep-alive\r\n"
                         "X-Private: only for the proxy\r\nKeep-Alive: timeout=5\r\nProxy-Connection: keep-alive\r\n"
                         "TE: trailers\r\nUpgrade: websocket\r\nX-Kept: yes\r\n\r\n");
        std::string fields = ReadUntil(fd, "X-Kept: yes");
        EXPECT_NE(fields.find("X-Kept: yes"), std::string::npos) << fields;
        EXPECT_NE(fields.find("Host: " + host + "\n"), std::string::npos) << fields;
        EXPECT_NE(fields.find("Via: 1.1 vnconduva-"), std::string::npos) << fields;
        std::transform(fields.begin(), fields.end(), fields.begin(), [](unsigned char c) { return std::tolower(c); });
        for (const char* gone : {"proxy-authorization", "c2vjcmv0", "x-private", "keep-alive", "\nte:", "upgrade",
                                 "proxy-connection", "elsewhere"})
            EXPECT_EQ(fields.find(gone), std::string::npos) << gone << " reached the origin:\n" << fields;
        ::close(fd);
    }
}

TEST_F(LocalProxyTest, HttpOneZeroClientsAreClosedUnlessTheyKeepTheConnection)
{
    const std::string host = "127.0.0.1:" + std::to_string(origin_.port());
    const int closing = Connect();
    SendText(closing, "GET /hello HTTP/1.0\r\nHost: " + host + "\r\n\r\n");
    EXPECT_NE(ReadToEnd(closing).find("hello"), std::string::npos);
    EXPECT_TRUE(vntest::ClosedByPeer(closing));
    ::close(closing);

    const int keeping = Connect();
    for (int round = 0; round < 2; ++round) {
        SendText(keeping, "GET /hello HTTP/1.0\r\nHost: " + host + "\r\nConnection: keep-alive\r\n\r\n");
        EXPECT_NE(ReadUntil(keeping, "hello").find("hello"), std::string::npos) << "round " << round;
    }
    ::close(keeping);
}

// Clients that take nothing of their answers would hold every thread of the pool. A client behind
// them is served at once, while they all still wait within a long send bound; with a short one
// (a second here) they are closed short of their bodies.
TEST_F(LocalProxyTest, ClientsThatStopReadingDoNotStarveOthers)
{
    ASSERT_TRUE(kShortSendBound);
    const std::string host = "127.0.0.1:" + std::to_string(origin_.port());
    // 32 clients (the pool's bound) whose answers have begun and which then take nothing.
    const auto stall = [&](int proxyPort) {
        std::vector<int> stalled;
        for (int i = 0; i < CVnProxySocketManager::kMaxThreads; ++i) {
            stalled.push_back(VnConnectLoopback(proxyPort, 4096));
            EXPECT_GE(stalled.back(), 0);
            SendText(stalled.back(), "GET /endless HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
        }
        for (int fd : stalled)
            EXPECT_NE(ReadUntil(fd, "\r\n\r\n").find("HTTP/1.1 200"), std::string::npos);
        return stalled;
    };

    ::setenv("VN_LOCALPROXY_SEND_TIMEOUT_MS", "30000", 1);
    auto patient = CVnWebProxy::Create();
    ::setenv("VN_LOCALPROXY_SEND_TIMEOUT_MS", "1000", 1);
    ASSERT_TRUE(patient);
    ASSERT_EQ(patient->Start(DirectSettings(), 0), S_OK);
    std::int32_t patientPort = 0;
    patient->get_LocalPort(patientPort);
    const std::vector<int> waiting = stall(patientPort);
    const auto [status, body] = FetchThroughProxy(patientPort, origin_.url("/hello"));
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "hello");
    EXPECT_GE(patient->GetConnectionCount(), waiting.size())
        << "stalled clients were closed before the normal one was served";
    for (int fd : waiting)
        ::close(fd);
    patient.reset();

    // The short bound closes every stalled client: the proxy keeps none of them.
    const std::vector<int> closing = stall(port_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (proxy_->GetConnectionCount() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(proxy_->GetConnectionCount(), 0u);
    for (int fd : closing) {
        EXPECT_LT(ReadToEnd(fd).size(), std::size_t{64} << 20);
        ::close(fd);
    }
}

// The head ends at the first empty line, whichever line end it has; an empty line in the body
// that follows is not taken for it.
TEST(ProxySocketParseTest, HeaderBlockEndsAtTheFirstEmptyLine)
{
    struct Case {
        std::string text;
        std::optional<std::pair<std::size_t, std::size_t>> end;
    };
    const std::vector<Case> cases = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", std::pair {25, 27}},
        {"GET / HTTP/1.1\nHost: a\n\nxyz", std::pair {23, 24}},
        {"POST / HTTP/1.1\r\nHost: a\r\n\r\nline1\n\nline2", std::pair {26, 28}},
        {"POST / HTTP/1.1\nHost: a\n\n{\r\n\r\n}", std::pair {24, 25}},
        {"POST / HTTP/1.1\r\nHost: a\r\n\r", std::nullopt},
        {"GET / HTTP/1.1\r\n", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto end = VnFindHeaderEnd(c.text);
        ASSERT_EQ(end.has_value(), c.end.has_value()) << c.text;
        if (end) {
            EXPECT_EQ(end->headerLength, c.end->first) << c.text;
            EXPECT_EQ(end->bodyStart, c.end->second) << c.text;
        }
    }
}

}  // namespace
