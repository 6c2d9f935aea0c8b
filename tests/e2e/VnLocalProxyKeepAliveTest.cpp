// Connections behind the local proxy and the threads in front of it, through the server process:
// kept upstream connections serve several exchanges but never two sets of credentials, a kept
// connection that the origin has closed is retried only for requests that may go twice, more
// clients than threads are all served, and releasing the proxy under load ends cleanly.
#include "tests/e2e/VnEndToEndSupport.h"
#include "server/localproxy/Socket.h"
#include "tests/localproxy/VnLoopbackClient.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vne2e;

constexpr int kThreads = 2;  // the proxy's thread bound in these tests

// An origin that keeps connections open and notes, for every request, the connection it came on
// (the client's port) and the Authorization it carried. /who answers only requests with Basic
// credentials, whosever they are.
class CountingOrigin {
public:
    struct Seen {
        int connection;
        std::string method;
        std::string authorization;
    };

    CountingOrigin()
    {
        const auto count = [this](const httplib::Request& request, httplib::Response& response) {
            Note(request);
            response.set_content("counted", "text/plain");
        };
        m_server.Get("/count", count);
        m_server.Get("/who", [this](const httplib::Request& request, httplib::Response& response) {
            Note(request);
            if (request.get_header_value("Authorization").rfind("Basic ", 0) != 0) {
                response.status = 401;
                response.set_header("WWW-Authenticate", "Basic realm=\"VnE2E-Count\"");
                return;
            }
            response.set_content("known", "text/plain");
        });
        m_server.set_keep_alive_max_count(1000);
        m_server.set_keep_alive_timeout(1);  // so that stopping doesn't wait long for kept connections
        m_port = m_runner.Start(m_server);
    }

    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
    std::vector<Seen> Requests(const std::string& method) const
    {
        std::lock_guard guard(m_lock);
        std::vector<Seen> matching;
        for (const Seen& seen : m_seen)
            if (seen.method == method)
                matching.push_back(seen);
        return matching;
    }

private:
    void Note(const httplib::Request& request)
    {
        std::lock_guard guard(m_lock);
        m_seen.push_back({request.remote_port, request.method, request.get_header_value("Authorization")});
    }

    httplib::Server m_server;
    int m_port = 0;
    mutable std::mutex m_lock;
    std::vector<Seen> m_seen;
    vntest::HttplibRunner m_runner;
};

// An origin that answers the first request of every connection and closes the connection without
// an answer when a second one comes on it: a kept connection that the origin has given up.
class FirstRequestOnlyOrigin {
public:
    FirstRequestOnlyOrigin() : m_listener(CSocketServer::Blocking)
    {
        m_thread = std::thread([this] {
            for (;;) {
                const int fd = ::accept(m_listener.GetHandle(), nullptr, nullptr);
                if (fd < 0)
                    return;
                std::lock_guard guard(m_lock);
                m_connections.emplace_back([this, fd] { Serve(fd); });
            }
        });
    }
    ~FirstRequestOnlyOrigin()
    {
        ::shutdown(m_listener.GetHandle(), SHUT_RDWR);
        m_thread.join();
        std::vector<std::thread> connections;
        {
            std::lock_guard guard(m_lock);
            connections.swap(m_connections);
        }
        for (std::thread& connection : connections)
            connection.join();
    }
    int Port() const { return m_listener.GetPort(); }
    // The methods of the requests that were answered, and of those dropped unanswered.
    std::vector<std::string> Answered() const
    {
        std::lock_guard guard(m_lock);
        return m_answered;
    }
    std::vector<std::string> Dropped() const
    {
        std::lock_guard guard(m_lock);
        return m_dropped;
    }

private:
    void Serve(int fd)
    {
        const std::string head = VnReadAtLeast(fd, 1, 5000);
        const std::string method = head.substr(0, head.find(' '));
        if (const auto length = head.find("Content-Length: "); length != std::string::npos) {
            const std::size_t body = std::stoul(head.substr(length + 16));
            const std::size_t have = head.size() - head.find("\r\n\r\n") - 4;
            if (have < body)
                VnReadAtLeast(fd, body - have, 5000);
        }
        if (!method.empty()) {
            {
                std::lock_guard guard(m_lock);
                m_answered.push_back(method);
            }
            const std::string status = method == "POST" ? "201 Created" : "200 OK";
            const std::string answer = "HTTP/1.1 " + status + "\r\nContent-Length: 2\r\n\r\n" + (method == "HEAD" ? "" : "ok");
            ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            // A second request on this connection is dropped unanswered.
            const std::string second = VnReadAtLeast(fd, 1, 2000);
            std::lock_guard guard(m_lock);
            if (!second.empty())
                m_dropped.push_back(second.substr(0, second.find(' ')));
        }
        ::close(fd);
    }

    CSocketServer m_listener;
    std::thread m_thread;
    mutable std::mutex m_lock;
    std::vector<std::thread> m_connections;
    std::vector<std::string> m_answered;
    std::vector<std::string> m_dropped;
};

// A client of the local proxy: one libcurl handle, so that its connection to the proxy is kept.
class ProxyClient {
public:
    explicit ProxyClient(int proxyPort) : m_easy(curl_easy_init())
    {
        curl_easy_setopt(m_easy, CURLOPT_PROXY, ("http://127.0.0.1:" + std::to_string(proxyPort)).c_str());
        curl_easy_setopt(m_easy, CURLOPT_TIMEOUT, 20L);
        curl_easy_setopt(m_easy, CURLOPT_WRITEFUNCTION, &ProxyClient::Collect);
        curl_easy_setopt(m_easy, CURLOPT_WRITEDATA, &m_body);
    }
    ~ProxyClient() { curl_easy_cleanup(m_easy); }
    ProxyClient(const ProxyClient&) = delete;
    ProxyClient& operator=(const ProxyClient&) = delete;

    // The status of the answer (0 when there was none) and its body.
    std::pair<long, std::string> Request(const std::string& url, const std::string& postBody = {})
    {
        m_body.clear();
        curl_easy_setopt(m_easy, CURLOPT_URL, url.c_str());
        if (postBody.empty()) {
            curl_easy_setopt(m_easy, CURLOPT_HTTPGET, 1L);
        } else {
            curl_easy_setopt(m_easy, CURLOPT_POSTFIELDS, postBody.c_str());
            curl_easy_setopt(m_easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(postBody.size()));
        }
        long status = 0;
        if (curl_easy_perform(m_easy) == CURLE_OK)
            curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &status);
        return {status, m_body};
    }

private:
    static size_t Collect(char* data, size_t size, size_t count, void* body)
    {
        static_cast<std::string*>(body)->append(data, size * count);
        return size * count;
    }

    CURL* m_easy;
    std::string m_body;
};

class LocalProxyKeepAliveTest : public EndToEndTest {
protected:
    static void SetUpTestSuite()
    {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        ::setenv("VN_LOCALPROXY_THREADS", std::to_string(kThreads).c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        ::unsetenv("VN_LOCALPROXY_THREADS");
        curl_global_cleanup();
    }

    int StartProxy()
    {
        EXPECT_EQ(NewSession().CreateProxy(m_proxy), S_OK);
        std::int32_t port = 0;
        EXPECT_EQ(m_proxy.get_LocalPort(port), S_OK);
        return port;
    }

    // A GET through the bus with the given server credentials.
    Fetched FetchAs(const CVnWebSessionClient& session, const std::string& url, const std::string& user)
    {
        CVnWebRequestClient request;
        if (session.CreateWebRequest(url, "GET", request) != S_OK)
            return {};
        EXPECT_EQ(request.put_UserName(user), S_OK);
        EXPECT_EQ(request.put_Password(user + "-password"), S_OK);
        return ExecuteAndRead(request);
    }

    CVnWebProxyClient m_proxy;
};

// Exchanges one after the other, on one client connection and on new ones, go out on one kept
// connection to the origin.
TEST_F(LocalProxyKeepAliveTest, AKeptUpstreamConnectionServesSeveralExchanges)
{
    CountingOrigin origin;
    const int port = StartProxy();
    constexpr int kExchanges = 6;
    {
        ProxyClient client(port);
        for (int i = 0; i < kExchanges; ++i)
            EXPECT_EQ(client.Request(origin.Url("/count")), std::make_pair(200L, std::string("counted")));
    }
    for (int i = 0; i < kExchanges; ++i) {
        ProxyClient client(port);
        EXPECT_EQ(client.Request(origin.Url("/count")).first, 200);
    }
    std::map<int, int> perConnection;
    for (const auto& seen : origin.Requests("GET"))
        ++perConnection[seen.connection];
    ASSERT_EQ(origin.Requests("GET").size(), 2u * kExchanges);
    EXPECT_LE(perConnection.size(), 2u) << "exchanges opened new upstream connections";
    int most = 0;
    for (const auto& [connection, count] : perConnection)
        most = std::max(most, count);
    EXPECT_GE(most, kExchanges);
}

// Requests with different credentials to one origin never share a connection; each user's
// requests still reuse their own.
TEST_F(LocalProxyKeepAliveTest, KeptConnectionsAreNeverSharedBetweenCredentials)
{
    CountingOrigin origin;
    const CVnWebSessionClient session = NewSession();
    for (int round = 0; round < 3; ++round)
        for (const char* user : {"alice", "bob"}) {
            const Fetched fetched = FetchAs(session, origin.Url("/who"), user);
            EXPECT_EQ(fetched.code, 200) << user;
            EXPECT_EQ(fetched.body, "known");
        }
    std::map<int, std::set<std::string>> credentialsPerConnection;
    std::map<std::string, std::set<int>> connectionsPerUser;
    for (const char* method : {"HEAD", "GET"})
        for (const auto& seen : origin.Requests(method)) {
            credentialsPerConnection[seen.connection].insert(seen.authorization);
            if (!seen.authorization.empty())
                connectionsPerUser[seen.authorization].insert(seen.connection);
        }
    for (const auto& [connection, credentials] : credentialsPerConnection) {
        std::set<std::string> given = credentials;
        given.erase("");  // a request before the challenge carries none
        EXPECT_LE(given.size(), 1u) << "connection " << connection << " carried two users' credentials";
    }
    ASSERT_EQ(connectionsPerUser.size(), 2u);
    for (const auto& [user, connections] : connectionsPerUser)
        EXPECT_LT(connections.size(), 3u) << user << ": every request opened a connection of its own";
}

// A kept connection that the origin has closed: a GET goes again on a new connection unseen by the
// client; a POST never goes out on a kept connection, so the origin gets each one exactly once.
TEST_F(LocalProxyKeepAliveTest, AnOriginThatDropsKeptConnectionsGetsIdempotentRequestsAgainOnly)
{
    FirstRequestOnlyOrigin origin;
    const int port = StartProxy();
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/";
    ProxyClient client(port);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(client.Request(url), std::make_pair(200L, std::string("ok"))) << "GET " << i;
        EXPECT_EQ(client.Request(url, "body-" + std::to_string(i)), std::make_pair(201L, std::string("ok"))) << "POST " << i;
    }
    const std::vector<std::string> answered = origin.Answered();
    EXPECT_EQ(std::count(answered.begin(), answered.end(), "POST"), 3);
    EXPECT_EQ(std::count(answered.begin(), answered.end(), "GET"), 3);
    const std::vector<std::string> dropped = origin.Dropped();
    EXPECT_EQ(std::count(dropped.begin(), dropped.end(), "POST"), 0) << "a POST went out on a kept connection";
    EXPECT_GT(dropped.size(), 0u) << "no kept connection was tried: the case did not happen";
}

// More clients at once than the proxy has threads: idle connections hold no thread, and busy
// ones wait for a free thread; every request is answered.
TEST_F(LocalProxyKeepAliveTest, MoreClientsThanThreadsAreAllServed)
{
    const int port = StartProxy();
    std::vector<int> idle;  // connected, never sending
    for (int i = 0; i < 4 * kThreads; ++i)
        idle.push_back(VnConnectLoopback(port));
    constexpr int kClients = 6 * kThreads, kRequests = 5;
    std::vector<std::future<int>> clients;
    for (int c = 0; c < kClients; ++c)
        clients.push_back(std::async(std::launch::async, [&] {
            ProxyClient client(port);
            int served = 0;
            for (int r = 0; r < kRequests; ++r)
                served += client.Request(m_origin.Url("/hello")) == std::make_pair(200L, kHelloBody);
            return served;
        }));
    int served = 0;
    for (auto& client : clients)
        served += client.get();
    EXPECT_EQ(served, kClients * kRequests);
    for (int fd : idle)
        ::close(fd);
}

// Releasing the proxy while clients keep sending ends every connection and the port; the server
// goes on serving.
TEST_F(LocalProxyKeepAliveTest, ReleasingTheProxyUnderLoadEndsCleanly)
{
    const int port = StartProxy();
    std::atomic<bool> stop {false};
    std::atomic<int> served {0};
    std::vector<std::future<void>> clients;
    for (int c = 0; c < 8; ++c)
        clients.push_back(std::async(std::launch::async, [&] {
            while (!stop) {
                ProxyClient client(port);
                for (int r = 0; r < 10 && !stop; ++r) {
                    if (client.Request(m_origin.Url("/hello")).first != 200)
                        return;  // the proxy has gone
                    ++served;
                }
            }
        }));
    while (served < 40)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    m_proxy = CVnWebProxyClient();
    for (auto& client : clients)
        EXPECT_EQ(client.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "a client hung";
    stop = true;
    int refused = 0;
    for (int i = 0; i < 50 && refused == 0; ++i) {
        const int fd = VnConnectLoopback(port);
        refused = fd < 0;
        if (fd >= 0) {
            ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    EXPECT_TRUE(refused) << "the port still takes connections";
    ExpectServerStillServes();
}

}  // namespace
