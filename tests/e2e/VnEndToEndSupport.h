// The parts the end-to-end tests share: an origin, an echo server, tinyproxy and an
// authenticating squid on loopback ports, and a fixture that drives the server process over a
// private bus (CVnTestBus activates the build's VnConduva) with a fetch helper.
#pragma once

#include "client/VnConduvaClient.h"
#include "tests/credentials/VnCredentialsTestSupport.h"
#include "tests/credentials/VnTestSquid.h"
#include "tests/localproxy/VnLoopbackClient.h"
#include "tests/support/VnTestBus.h"
#include "tests/support/VnHttplibRunner.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <curl/curl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vne2e {

inline const std::string kHelloBody = "hello from the origin";
// The one account of the origin's /private page (Basic authentication, realm "VnE2E-Server").
inline const std::string kServerUser = "serveruser";
inline const std::string kServerPassword = "Server-Pw-7f3a";
inline const std::string kPrivateBody = "private page";

// An origin on a loopback port that remembers what the last request brought with it. /private
// (GET, and POST answered like /echo) answers only requests with the Basic credentials of kServerUser.
class Origin {
public:
    Origin()
    {
        m_server.Get("/hello", [this](const httplib::Request& request, httplib::Response& response) {
            Remember(request);
            response.set_header("X-Origin", "e2e");
            response.set_content(kHelloBody, "text/plain");
        });
        m_server.Get("/large", [this](const httplib::Request& request, httplib::Response& response) {
            Remember(request);
            response.set_content(LargeBody(), "application/octet-stream");
        });
        // n bytes of LargeBody's pattern, produced while they are sent.
        m_server.Get(R"(/bulk/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
            response.set_content_provider(std::stoull(request.matches[1]), "application/octet-stream",
                                          [](std::size_t, std::size_t length, httplib::DataSink& sink) {
                                              static const std::string block = LargeBody();
                                              return sink.write(block.data(), std::min(length, block.size()));
                                          });
        });
        // The same, chunked: no length announced.
        m_server.Get(R"(/chunked/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
            const std::size_t length = std::stoull(request.matches[1]);
            response.set_chunked_content_provider("application/octet-stream",
                                                  [length](std::size_t offset, httplib::DataSink& sink) {
                                                      static const std::string block = LargeBody();
                                                      if (offset >= length) {
                                                          sink.done();
                                                          return true;
                                                      }
                                                      const std::size_t start = offset % block.size();
                                                      const std::size_t count = std::min({length - offset, block.size() - start, std::size_t {64 * 1024}});
                                                      return sink.write(block.data() + start, count);
                                                  });
        });
        m_server.Post("/echo", [this](const httplib::Request& request, httplib::Response& response) {
            Remember(request);
            response.status = 201;
            response.set_content("got " + std::to_string(request.body.size()), "text/plain");
        });
        m_server.Patch("/echo", [this](const httplib::Request& request, httplib::Response& response) {
            Remember(request);
            response.set_content("patched " + std::to_string(request.body.size()), "text/plain");
        });
        m_server.Get("/private", [this](const httplib::Request& request, httplib::Response& response) {
            if (!Authorized(request, response))
                return;
            Remember(request);
            response.set_content(kPrivateBody, "text/plain");
        });
        m_server.Post("/private", [this](const httplib::Request& request, httplib::Response& response) {
            if (!Authorized(request, response))
                return;
            Remember(request);
            response.status = 201;
            response.set_content("got " + std::to_string(request.body.size()), "text/plain");
        });
        // One request per connection: idle keep-alive connections would hold up stop().
        m_server.set_keep_alive_max_count(1);
        m_port = m_runner.Start(m_server);
    }

    static std::string LargeBody()
    {
        std::string body(300 * 1024, '\0');
        for (std::size_t i = 0; i < body.size(); ++i)
            body[i] = static_cast<char>('a' + i % 26);
        return body;
    }
    int Port() const { return m_port; }
    std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const
    {
        return "http://" + host + ":" + std::to_string(m_port) + path;
    }
    int Requests() const { return m_requests; }
    std::string LastVia() const
    {
        std::lock_guard guard(m_lock);
        return m_lastVia;
    }
    std::string LastBody() const
    {
        std::lock_guard guard(m_lock);
        return m_lastBody;
    }
    httplib::Headers LastHeaders() const
    {
        std::lock_guard guard(m_lock);
        return m_lastHeaders;
    }

private:
    // Only the server user passes; everyone else gets the Basic challenge.
    static bool Authorized(const httplib::Request& request, httplib::Response& response)
    {
        if (request.get_header_value("Authorization") ==
            httplib::make_basic_authentication_header(kServerUser, kServerPassword).second)
            return true;
        response.status = 401;
        response.set_header("WWW-Authenticate", "Basic realm=\"VnE2E-Server\"");
        return false;
    }

    void Remember(const httplib::Request& request)
    {
        // The request engine settles authentication with a HEAD first; only the real requests count.
        if (request.method == "HEAD")
            return;
        std::lock_guard guard(m_lock);
        m_lastVia = request.get_header_value("Via");
        m_lastBody = request.body;
        m_lastHeaders = request.headers;
        ++m_requests;
    }

    httplib::Server m_server;
    int m_port = 0;
    mutable std::mutex m_lock;
    std::string m_lastVia;
    std::string m_lastBody;
    httplib::Headers m_lastHeaders;
    std::atomic<int> m_requests {0};
    vntest::HttplibRunner m_runner;
};

// A listening TCP socket on a loopback port of the system's choice; the port, or 0 on failure.
inline int ListenOnLoopback(int listener, int backlog)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, backlog) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

// The same on ::1.
inline int ListenOnIpv6Loopback(int listener, int backlog)
{
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof(address);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, backlog) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin6_port);
}

// Readiness wait for a server of the test's own on ::1: false if nothing listens after many tries.
inline bool WaitForIpv6LoopbackPort(int port)
{
    for (int attempt = 0; attempt < 500; ++attempt) {
        const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        address.sin6_port = htons(static_cast<std::uint16_t>(port));
        const bool connected = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        ::close(probe);
        if (connected)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A TCP echo server on a loopback port (127.0.0.1, or ::1), one connection at a time.
class EchoServer {
public:
    explicit EchoServer(bool ipv6 = false)
    {
        m_listener = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        m_port = ipv6 ? ListenOnIpv6Loopback(m_listener, 4) : ListenOnLoopback(m_listener, 4);
        if (m_port == 0)
            return;
        m_thread = std::thread([this] { Serve(); });
    }
    ~EchoServer()
    {
        m_stopping = true;
        ::shutdown(m_listener, SHUT_RDWR);  // wakes accept()
        {
            std::lock_guard guard(m_lock);
            if (m_client >= 0)
                ::shutdown(m_client, SHUT_RDWR);
        }
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listener);
    }
    int Port() const { return m_port; }

private:
    void Serve()
    {
        while (!m_stopping) {
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            {
                std::lock_guard guard(m_lock);
                m_client = client;
            }
            char buffer[4096];
            for (ssize_t got; !m_stopping && (got = ::read(client, buffer, sizeof(buffer))) > 0;)
                if (::send(client, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got)
                    break;
            std::lock_guard guard(m_lock);
            m_client = -1;
            ::close(client);
        }
    }

    int m_listener = -1;
    int m_port = 0;
    std::mutex m_lock;
    int m_client = -1;
    std::atomic<bool> m_stopping {false};
    std::thread m_thread;
};

// A tinyproxy on a loopback port with a generated configuration; it adds a Via header.
class Tinyproxy {
public:
    // viaName: what the proxy writes into the Via header, so that a test with several proxies
    // sees which one carried a request. listen: 127.0.0.1 or ::1.
    explicit Tinyproxy(const std::string& folder, const std::string& viaName = "vne2e",
                       const std::string& listen = "127.0.0.1")
        : m_port(vntest::FreeLoopbackPort()), m_log(folder + "/tinyproxy.out")
    {
        const std::string config = folder + "/tinyproxy.conf";
        vntest::WriteFile(config, "Port " + std::to_string(m_port) + "\nListen " + listen +
                                      "\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\nAllow ::1\n"
                                      "LogLevel Connect\nViaProxyName \"" +
                                      viaName + "\"\n");
        if (m_process.Start({"tinyproxy", "-d", "-c", config}, {}, {}, m_log))
            m_ready = listen == "::1" ? WaitForIpv6LoopbackPort(m_port) : vntest::WaitForLoopbackPort(m_port);
    }
    bool Ready() const { return m_ready; }
    int Port() const { return m_port; }
    // Stops the proxy (so that its log is complete) and returns the log.
    std::string StopAndReadLog()
    {
        m_process.Stop();
        return vntest::ReadFile(m_log);
    }

private:
    int m_port;
    std::string m_log;
    bool m_ready = false;
    vntest::ChildProcess m_process;
};

// A squid that asks for Basic credentials (realm "VnE2E") and takes only these.
inline vntest::TestSquid::Options BasicSquidOptions(const std::string& user, const std::string& password)
{
    vntest::TestSquid::Options options;
    options.scheme = vntest::TestSquid::Scheme::Basic;
    options.user = user;
    options.password = password;
    options.realm = "VnE2E";
    return options;
}

// A squid on a loopback port that lets only users with basic credentials through.
class AuthenticatingSquid : public vntest::TestSquid {
public:
    explicit AuthenticatingSquid(const std::string& folder) : TestSquid(folder, BasicOptions()) {}

private:
    static Options BasicOptions()
    {
        Options options;
        options.scheme = Scheme::Basic;
        options.realm = "VnE2E";
        return options;
    }
};

// A pipe whose write end a thread fills with the text and then closes; a reader that stops early
// makes the writer stop too.
class FedPipe {
public:
    explicit FedPipe(const std::string& text)
    {
        int ends[2] = {-1, -1};
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        m_readEnd = ends[0];
        m_writer = std::thread([fd = ends[1], &text] {
            for (std::size_t sent = 0; sent < text.size();) {
                const ssize_t put = ::write(fd, text.data() + sent, text.size() - sent);
                if (put <= 0)
                    break;
                sent += static_cast<std::size_t>(put);
            }
            ::close(fd);
        });
    }
    ~FedPipe()
    {
        ::close(m_readEnd);  // a writer still waiting learns that nobody reads
        m_writer.join();
    }
    FedPipe(const FedPipe&) = delete;
    FedPipe& operator=(const FedPipe&) = delete;
    int ReadEnd() const { return m_readEnd; }

private:
    int m_readEnd = -1;
    std::thread m_writer;
};

// Serves a proxy script at /proxy.pac: the whole script the test set last, or one whose
// FindProxyForURL answers a fixed text (DIRECT until told otherwise).
class ScriptOrigin {
public:
    ScriptOrigin()
    {
        m_server.Get("/proxy.pac", [this](const httplib::Request&, httplib::Response& response) {
            std::lock_guard guard(m_lock);
            response.set_content(m_script, "application/x-ns-proxy-autoconfig");
        });
        m_port = m_runner.Start(m_server);
    }
    void Serve(const std::string& script)
    {
        std::lock_guard guard(m_lock);
        m_script = script;
    }
    void Answer(const std::string& answer)
    {
        Serve("function FindProxyForURL(url, host) { return \"" + answer + "\"; }");
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/proxy.pac"; }

private:
    httplib::Server m_server;
    int m_port = 0;
    std::mutex m_lock;
    std::string m_script = "function FindProxyForURL(url, host) { return \"DIRECT\"; }";
    vntest::HttplibRunner m_runner;
};

struct Fetched {
    HRESULT executed = E_FAIL;
    std::int32_t code = 0;
    std::string header;  // the value of the header asked for
    std::string body;
};

inline std::string ReadAll(const CVnStreamClient& stream)
{
    std::string text;
    for (;;) {
        VnBytes chunk;
        if (stream.Read(64 * 1024, chunk) != S_OK || chunk.empty())
            return text;
        text.append(chunk.begin(), chunk.end());
    }
}

inline size_t AppendToString(char* data, size_t size, size_t count, void* target)
{
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// Fetches the URL with libcurl through the proxy on the loopback port; the status and the body.
inline std::pair<long, std::string> FetchThroughProxy(int proxyPort, const std::string& url)
{
    std::unique_ptr<CURL, void (*)(CURL*)> transfer(curl_easy_init(), curl_easy_cleanup);
    std::string body;
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxyPort);
    curl_easy_setopt(transfer.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(transfer.get(), CURLOPT_PROXY, proxyUrl.c_str());
    curl_easy_setopt(transfer.get(), CURLOPT_NOPROXY, "");
    curl_easy_setopt(transfer.get(), CURLOPT_WRITEFUNCTION, AppendToString);
    curl_easy_setopt(transfer.get(), CURLOPT_WRITEDATA, &body);
    long status = 0;
    if (curl_easy_perform(transfer.get()) == CURLE_OK)
        curl_easy_getinfo(transfer.get(), CURLINFO_RESPONSE_CODE, &status);
    return {status, body};
}

// Sends the text and reads back as many bytes; what came back.
inline std::string RoundTrip(int fd, const std::string& text)
{
    // Written from a thread of its own: the echo comes back while the rest is still going out.
    std::thread writer([fd, &text] {
        for (std::size_t sent = 0; sent < text.size();) {
            const ssize_t put = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (put <= 0)
                return;
            sent += static_cast<std::size_t>(put);
        }
    });
    std::string answer;
    char buffer[4096];
    while (answer.size() < text.size()) {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    if (answer.size() < text.size())
        ::shutdown(fd, SHUT_RDWR);  // the writer may be stuck on a peer that stopped reading
    writer.join();
    return answer;
}

// Opens a tunnel to the echo server (named as host) over a new session and sends bytes both ways
// through it.
inline void ExpectTunnelRelays(const CVnWebSessionClient& session, const EchoServer& echo,
                               const std::string& host = "127.0.0.1")
{
    CVnWebTunnelClient tunnel;
    ASSERT_EQ(session.CreateTunnel(host, echo.Port(), tunnel), S_OK);
    std::int32_t localPort = 0;
    std::int32_t remotePort = 0;
    std::string remoteHost;
    ASSERT_EQ(tunnel.get_LocalPort(localPort), S_OK);
    EXPECT_EQ(tunnel.get_remoteHost(remoteHost), S_OK);
    EXPECT_EQ(tunnel.get_remotePort(remotePort), S_OK);
    EXPECT_EQ(remoteHost, host);
    EXPECT_EQ(remotePort, echo.Port());

    const int fd = VnConnectLoopback(localPort);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(RoundTrip(fd, "ping"), "ping");
    const std::string large = Origin::LargeBody();
    EXPECT_TRUE(RoundTrip(fd, large) == large);
    ::close(fd);
}

class EndToEndTest : public ::testing::Test {
protected:
    // The client as applications make it: activated over the bus, then on the server's direct
    // socket (over the bus alone when the environment sets VN_CLIENT_DIRECT=0).
    void SetUp() override
    {
        ASSERT_EQ(CVnConduvaClient::Create(m_access), S_OK);
        ASSERT_EQ(m_access.IsDirect(), CVnClientConnection::DirectAllowed());
        Configure({{"proxy/useSystemProxy", "false"}, {"proxy/mode", "0"}});
    }

    void Configure(const std::vector<std::pair<std::string, std::string>>& values)
    {
        for (const auto& [key, value] : values)
            ASSERT_EQ(m_access.SetConfigurationValue(key, value), S_OK) << key;
    }

    // Sessions copy the configuration when they are created.
    CVnWebSessionClient NewSession()
    {
        CVnWebSessionClient session;
        EXPECT_EQ(m_access.CreateSession(0, 0, 0, session), S_OK);
        return session;
    }

    static Fetched Fetch(const CVnWebSessionClient& session, const std::string& url, const std::string& method = "GET",
                         const std::string& body = {}, const std::string& headerName = "X-Origin")
    {
        Fetched fetched;
        CVnWebRequestClient request;
        if (session.CreateWebRequest(url, method, request) != S_OK)
            return fetched;
        if (!body.empty()) {
            EXPECT_EQ(request.AddHeader("Content-Length", std::to_string(body.size())), S_OK);
            EXPECT_EQ(request.AddHeader("Content-Type", "text/plain"), S_OK);
            CVnStreamClient upload;
            EXPECT_EQ(request.get_DataStream(upload), S_OK);
            std::int32_t written = 0;
            EXPECT_EQ(upload.Write(VnBytes(body.begin(), body.end()), 0, static_cast<std::int32_t>(body.size()), written),
                      S_OK);
            EXPECT_EQ(written, static_cast<std::int32_t>(body.size()));
        }
        return ExecuteAndRead(request, headerName);
    }

    // Executes the prepared request and reads its status, the named header and the whole body.
    static Fetched ExecuteAndRead(const CVnWebRequestClient& request, const std::string& headerName = "X-Origin")
    {
        Fetched fetched;
        CVnWebResultClient result;
        fetched.executed = request.Execute(result);
        if (fetched.executed != S_OK)
            return fetched;
        EXPECT_EQ(result.get_ResultCode(fetched.code), S_OK);
        result.GetHeaderValue(headerName, fetched.header);
        CVnStreamClient download;
        EXPECT_EQ(result.get_DataStream(download), S_OK);
        fetched.body = ReadAll(download);
        return fetched;
    }

    // The server still answers: a fresh session fetches from the origin.
    void ExpectServerStillServes()
    {
        const Fetched fetched = Fetch(NewSession(), m_origin.Url("/hello"));
        EXPECT_EQ(fetched.executed, S_OK);
        EXPECT_EQ(fetched.code, 200);
        EXPECT_EQ(fetched.body, kHelloBody);
    }

    vntest::TempFolder m_folder;
    CVnTestBus m_bus;
    Origin m_origin;
    CVnConduvaClient m_access;
};

}  // namespace vne2e
