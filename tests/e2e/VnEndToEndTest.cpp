// The server process as a client meets it over the bus: requests to a real origin directly and
// through a real tinyproxy, the local proxy with libcurl in front of it, a tunnel to an echo
// server. Every server runs on 127.0.0.1 and is started and stopped by the test.
#include "tests/e2e/VnEndToEndSupport.h"

#include "client/VnCallFailure.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vne2e;

TEST_F(EndToEndTest, DirectGetAndPostReachTheOrigin)
{
    const CVnWebSessionClient session = NewSession();
    ASSERT_TRUE(session);

    const Fetched hello = Fetch(session, m_origin.Url("/hello"));
    EXPECT_EQ(hello.executed, S_OK);
    EXPECT_EQ(hello.code, 200);
    EXPECT_EQ(hello.header, "e2e");
    EXPECT_EQ(hello.body, kHelloBody);
    EXPECT_EQ(m_origin.LastVia(), "");

    const Fetched large = Fetch(session, m_origin.Url("/large"), "GET", {}, "Content-Length");
    EXPECT_EQ(large.code, 200);
    EXPECT_EQ(large.header, std::to_string(Origin::LargeBody().size()));
    EXPECT_TRUE(large.body == Origin::LargeBody()) << "received " << large.body.size() << " bytes";

    const std::string posted = "name=value&other=" + std::string(5000, 'x');
    const Fetched echoed = Fetch(session, m_origin.Url("/echo"), "POST", posted);
    EXPECT_EQ(echoed.executed, S_OK);
    EXPECT_EQ(echoed.code, 201);
    EXPECT_EQ(echoed.body, "got " + std::to_string(posted.size()));
    EXPECT_EQ(m_origin.LastBody(), posted);
}

// A client's GETs one after the other, each let go of before the next, go over the one connection
// the origin keeps alive: what a request held is back in its pool before the next one executes.
TEST_F(EndToEndTest, RequestsOneAfterTheOtherKeepTheOriginsConnection)
{
    httplib::Server origin;
    std::mutex lock;
    std::set<int> clientPorts;
    origin.Get("/kept", [&](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard guard(lock);
        clientPorts.insert(request.remote_port);
        response.set_content("kept", "text/plain");
    });
    origin.set_keep_alive_max_count(100);
    origin.set_keep_alive_timeout(1);  // the runner's stop waits this long for the idle connection
    vntest::HttplibRunner runner;
    const std::string url = "http://127.0.0.1:" + std::to_string(runner.Start(origin)) + "/kept";
    const CVnWebSessionClient session = NewSession();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Fetch(session, url).body, "kept");
    std::lock_guard guard(lock);
    EXPECT_EQ(clientPorts.size(), 1u);
}

// The failure reply names the transfer error behind the HRESULT; the client library keeps it.
void ExpectLastFailureIsRefusedConnection()
{
    const VnCallFailure failure = VnLastCallFailure();
    EXPECT_EQ(failure.hr, VN_E_CONNECTION_FAILED);
    EXPECT_EQ(failure.transferError, 12029u);
    EXPECT_EQ(failure.text, "the connection to the server could not be made");
}

TEST_F(EndToEndTest, RefusedConnectionFailsTheRequestAndTheServerGoesOn)
{
    const std::string closedPort = std::to_string(vntest::FreeLoopbackPort());
    // Nothing listens on the origin's port, then nothing on the proxy's.
    const std::vector<std::pair<std::string, std::string>> settings[] = {
        {{"proxy/mode", "0"}},
        {{"proxy/mode", "2"}, {"proxy/address", "127.0.0.1"}, {"proxy/port", closedPort}},
    };
    const std::string urls[] = {"http://127.0.0.1:" + closedPort + "/", m_origin.Url("/hello")};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(urls[i]);
        Configure(settings[i]);
        EXPECT_EQ(Fetch(NewSession(), urls[i]).executed, VN_E_CONNECTION_FAILED);
        ExpectLastFailureIsRefusedConnection();
        // A request with a length connects when its body stream is asked for.
        CVnWebRequestClient post;
        ASSERT_EQ(NewSession().CreateWebRequest(urls[i], "POST", post), S_OK);
        EXPECT_EQ(post.AddHeader("Content-Length", "4"), S_OK);
        CVnStreamClient upload;
        EXPECT_EQ(post.get_DataStream(upload), VN_E_CONNECTION_FAILED);
        ExpectLastFailureIsRefusedConnection();
        // The next failure is the server's own, with no transfer error left over from the last.
        EXPECT_EQ(post.put_method("PUT"), VN_E_REQUEST_FROZEN);
        EXPECT_EQ(VnLastCallFailure().hr, VN_E_REQUEST_FROZEN);
        EXPECT_EQ(VnLastCallFailure().transferError, 0u);
    }
    EXPECT_EQ(m_origin.Requests(), 0);
    Configure({{"proxy/mode", "0"}});
    ExpectServerStillServes();
}

TEST_F(EndToEndTest, BadRequestsGetClearErrorsAndNothingGoesOut)
{
    const CVnWebSessionClient session = NewSession();
    struct Case {
        const char* url;
        const char* method;
        HRESULT executed;
    };
    const Case cases[] = {
        {"ftp://127.0.0.1/file", "GET", VN_E_BAD_URL},
        {"not a url", "GET", VN_E_BAD_URL},
        {"", "GET", VN_E_BAD_URL},
        {"/hello", "BREW", E_FAIL},  // path only: on the origin
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.url);
        const std::string url = c.url[0] == '/' ? m_origin.Url(c.url) : c.url;
        EXPECT_EQ(Fetch(session, url, c.method).executed, c.executed);
    }
    EXPECT_EQ(m_origin.Requests(), 0);

    // A refused verb leaves the stored one in place, and the request still works with it.
    CVnWebRequestClient request;
    ASSERT_EQ(session.CreateWebRequest(m_origin.Url("/hello"), "GET", request), S_OK);
    EXPECT_EQ(request.put_method("BREW"), VN_E_UNKNOWN_VERB);
    std::string method;
    EXPECT_EQ(request.get_method(method), S_OK);
    EXPECT_EQ(method, "GET");
    CVnWebResultClient result;
    EXPECT_EQ(request.Execute(result), S_OK);
    std::int32_t code = 0;
    EXPECT_EQ(result.get_ResultCode(code), S_OK);
    EXPECT_EQ(code, 200);
}

TEST_F(EndToEndTest, ManualProxyCarriesRequestsUnlessBypassed)
{
    Tinyproxy proxy(m_folder.Sub("tinyproxy"));
    ASSERT_TRUE(proxy.Ready());
    Configure({{"proxy/mode", "2"}, {"proxy/address", "127.0.0.1"}, {"proxy/port", std::to_string(proxy.Port())}});

    struct Case {
        const char* exclude;
        const char* noLocal;
        const char* host;
        bool throughProxy;
    };
    const Case cases[] = {
        {"", "false", "127.0.0.1", true},
        {"10.1.2.3;127.0.0.1", "false", "127.0.0.1", false},
        {"", "true", "localhost", false},
        {"", "false", "localhost", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " exclude=" + c.exclude + " noLocal=" + c.noLocal);
        Configure({{"proxy/exclude", c.exclude}, {"proxy/noLocal", c.noLocal}});
        const int before = m_origin.Requests();
        const Fetched fetched = Fetch(NewSession(), m_origin.Url("/hello", c.host));
        EXPECT_EQ(fetched.executed, S_OK);
        EXPECT_EQ(fetched.code, 200);
        EXPECT_EQ(fetched.body, kHelloBody);
        EXPECT_EQ(m_origin.Requests(), before + 1);
        const std::string via = m_origin.LastVia();
        EXPECT_EQ(via.find("vne2e") != std::string::npos, c.throughProxy) << "Via: " << via;
    }

    const std::string posted = "through the proxy";
    const Fetched echoed = Fetch(NewSession(), m_origin.Url("/echo"), "POST", posted);
    EXPECT_EQ(echoed.executed, S_OK);
    EXPECT_EQ(echoed.code, 201);
    EXPECT_EQ(m_origin.LastBody(), posted);
    if (HasFailure())
        std::cerr << vntest::ReadFile(m_bus.ConfigHome() + "/Varnel/VnConduva/Konfiguration/VnConduva.log") << proxy.StopAndReadLog();
}

TEST_F(EndToEndTest, ProxyChallengeWithoutCredentialsGivesItsStatus)
{
    ::chmod(m_folder.Path().c_str(), 0711);  // squid's helpers run as the proxy user
    AuthenticatingSquid squid(m_folder.Sub("squid"));
    ASSERT_TRUE(squid.Ready());
    Configure({{"proxy/mode", "2"}, {"proxy/address", "127.0.0.1"}, {"proxy/port", std::to_string(squid.Port())}});

    const int before = m_origin.Requests();
    const Fetched challenged = Fetch(NewSession(), m_origin.Url("/hello"), "GET", {}, "Proxy-Authenticate");
    EXPECT_EQ(challenged.executed, S_OK);
    EXPECT_EQ(challenged.code, 407);
    EXPECT_NE(challenged.header.find("VnE2E"), std::string::npos) << challenged.header;
    EXPECT_EQ(m_origin.Requests(), before);

    Configure({{"proxy/mode", "0"}});
    ExpectServerStillServes();
}

// The local proxy fetches with the session's settings: directly, or on through the configured proxy.
TEST_F(EndToEndTest, LocalProxyServesLibcurl)
{
    Tinyproxy upstream(m_folder.Sub("tinyproxy"));
    ASSERT_TRUE(upstream.Ready());
    for (const bool throughUpstream : {false, true}) {
        SCOPED_TRACE(throughUpstream ? "through tinyproxy" : "direct");
        if (throughUpstream)
            Configure({{"proxy/mode", "2"}, {"proxy/address", "127.0.0.1"},
                       {"proxy/port", std::to_string(upstream.Port())}});
        CVnWebProxyClient proxy;
        ASSERT_EQ(NewSession().CreateProxy(proxy), S_OK);
        std::string host;
        std::int32_t port = 0;
        EXPECT_EQ(proxy.get_LocalHost(host), S_OK);
        ASSERT_EQ(proxy.get_LocalPort(port), S_OK);
        ASSERT_GT(port, 0);

        const auto [helloStatus, hello] = FetchThroughProxy(port, m_origin.Url("/hello"));
        EXPECT_EQ(helloStatus, 200);
        EXPECT_EQ(hello, kHelloBody);
        EXPECT_EQ(m_origin.LastVia().find("vne2e") != std::string::npos, throughUpstream) << m_origin.LastVia();
        const auto [largeStatus, large] = FetchThroughProxy(port, m_origin.Url("/large"));
        EXPECT_EQ(largeStatus, 200);
        EXPECT_TRUE(large == Origin::LargeBody()) << "received " << large.size() << " bytes";
    }
}

TEST_F(EndToEndTest, TunnelRelaysBothWaysDirectly)
{
    EchoServer echo;
    ASSERT_GT(echo.Port(), 0);
    ExpectTunnelRelays(NewSession(), echo);
}

TEST_F(EndToEndTest, TunnelRelaysBothWaysThroughTheProxy)
{
    EchoServer echo;
    ASSERT_GT(echo.Port(), 0);
    Tinyproxy proxy(m_folder.Sub("tinyproxy"));
    ASSERT_TRUE(proxy.Ready());
    Configure({{"proxy/mode", "2"}, {"proxy/address", "127.0.0.1"}, {"proxy/port", std::to_string(proxy.Port())}});
    ExpectTunnelRelays(NewSession(), echo);
    const std::string log = proxy.StopAndReadLog();
    EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(echo.Port())), std::string::npos) << log;
}

}  // namespace
