// IPv6 literal hosts through the server process, in each place a host or a proxy is named: request
// URLs ("http://[::1]:port/", "http://[::ffff:127.0.0.1]:port/"), proxy addresses ("::1" and
// "[::1]" in the settings, "[::1]:port" in a script's list), exclusions, the host a proxy script
// gets, tunnels (direct and through CONNECT) and the local proxy. Origins, tinyproxy and the echo
// server listen on ::1 or 127.0.0.1; which proxy carried a request is read from the Via header.
#include "tests/e2e/VnEndToEndSupport.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace vne2e;

// An origin on ::1 that remembers the Host and Via headers of the last request.
class Ipv6Origin {
public:
    // The handler is registered before the runner starts listening, so no request can arrive ahead
    // of it. A start that gives no port leaves a value that SetUp rejects with its check for a
    // port above 0.
    Ipv6Origin()
    {
        // This runs on a thread of the server while the test reads from its own, hence the lock
        // around both strings. A header the request lacks is stored as an empty string, which is
        // how a direct request shows up in LastVia().
        m_server.Get("/hello", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard guard(m_lock);
            m_lastHost = request.get_header_value("Host");
            m_lastVia = request.get_header_value("Via");
            response.set_content(kHelloBody, "text/plain");
        });
        // One request per connection: a later case has to open a new one and can't ride on a
        // connection made along an earlier route.
        m_server.set_keep_alive_max_count(1);
        m_port = m_runner.Start(m_server, "::1");
    }
    int Port() const { return m_port; }
    std::string Url(const std::string& path) const { return "http://[::1]:" + std::to_string(m_port) + path; }
    std::string LastHost() const
    {
        std::lock_guard guard(m_lock);
        return m_lastHost;
    }
    std::string LastVia() const
    {
        std::lock_guard guard(m_lock);
        return m_lastVia;
    }

private:
    httplib::Server m_server;
    int m_port = 0;
    // Mutable so that the const getters can lock it.
    mutable std::mutex m_lock;
    std::string m_lastHost;
    std::string m_lastVia;
    // Declared last, so it is destroyed first, while the server and the strings its handler writes
    // still exist.
    vntest::HttplibRunner m_runner;
};

class Ipv6LiteralTest : public EndToEndTest {
protected:
    void SetUp() override
    {
        EndToEndTest::SetUp();
        // A fatal failure here keeps the test body from running against a server that isn't up.
        ASSERT_GT(m_origin6.Port(), 0);
        ASSERT_TRUE(m_proxy4.Ready());
        ASSERT_TRUE(m_proxy6.Ready());
    }

    // The address goes into the settings exactly as given, with or without brackets. An empty
    // exclude is written too, so the list of an earlier case doesn't stay in force.
    void UseProxy(const std::string& address, int port, const std::string& exclude = {})
    {
        Configure({{"proxy/mode", "2"},
                   {"proxy/address", address},
                   {"proxy/port", std::to_string(port)},
                   {"proxy/exclude", exclude},
                   {"proxy/noLocal", "false"}});
    }

    void UseScript(const std::string& script)
    {
        // The script is in place before the settings name its URL.
        m_script.Serve(script);
        Configure({{"proxy/mode", "3"}, {"proxy/script", m_script.Url()}});
    }

    // The answer is pasted unescaped between double quotes, so it must hold no quote or backslash.
    // "PROXY [::1]:8080" gives return "PROXY [::1]:8080";.
    static std::string AnsweringScript(const std::string& answer)
    {
        return "function FindProxyForURL(url, host) { return \"" + answer + "\"; }";
    }

    Ipv6Origin m_origin6;
    Tinyproxy m_proxy4{m_folder.Sub("proxy4"), "vne2e-v4"};
    Tinyproxy m_proxy6{m_folder.Sub("proxy6"), "vne2e-v6", "::1"};
    ScriptOrigin m_script;
};

TEST_F(Ipv6LiteralTest, RequestsReachLiteralHostsDirectlyAndThroughProxiesNamedByLiterals)
{
    enum class Via { None, V4, V6 };
    // A port nothing listens on, for a list entry that must fail before the next one is tried.
    const int refused = vntest::FreeLoopbackPort();
    const std::string proxy6 = "[::1]:" + std::to_string(m_proxy6.Port());
    struct Case {
        const char* name;
        // Called just before its own case, since each call replaces the settings the server works
        // with.
        std::function<void()> configure;
        bool originOn6;  // else the 127.0.0.1 origin, named as [::ffff:127.0.0.1] when direct
        Via via;
    } const cases[] = {
        {"direct to [::1]",
         [&] {
             Configure({{"proxy/mode", "0"}});
         },
         true, Via::None},
        {"direct to [::ffff:127.0.0.1]",
         [&] {
             Configure({{"proxy/mode", "0"}});
         },
         false, Via::None},
        {"proxy ::1 in the settings", [&] { UseProxy("::1", m_proxy6.Port()); }, false, Via::V6},
        {"proxy [::1] in the settings", [&] { UseProxy("[::1]", m_proxy6.Port()); }, false, Via::V6},
        {"proxy ::1 to [::1]", [&] { UseProxy("::1", m_proxy6.Port()); }, true, Via::V6},
        {"IPv4 proxy to [::1]", [&] { UseProxy("127.0.0.1", m_proxy4.Port()); }, true, Via::V4},
        {"script answer [::1]:port", [&] { UseScript(AnsweringScript("PROXY " + proxy6)); }, false, Via::V6},
        {"script list with a refusing [::1] entry first",
         [&] { UseScript(AnsweringScript("PROXY [::1]:" + std::to_string(refused) + "; PROXY " + proxy6)); }, true,
         Via::V6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.configure();
        const std::string url = c.originOn6
                                    ? m_origin6.Url("/hello")
                                    : m_origin.Url("/hello", c.via == Via::None ? "[::ffff:127.0.0.1]" : "127.0.0.1");
        // A new session for each case, opened after its settings are written.
        const Fetched fetched = Fetch(NewSession(), url);
        EXPECT_EQ(fetched.executed, S_OK);
        EXPECT_EQ(fetched.code, 200);
        EXPECT_EQ(fetched.body, kHelloBody);
        const std::string via = c.originOn6 ? m_origin6.LastVia() : m_origin.LastVia();
        // Both names are checked in both directions: for Via::V6 the header must hold vne2e-v6 and
        // must not hold vne2e-v4, and for Via::None it must hold neither.
        EXPECT_EQ(via.find("vne2e-v4") != std::string::npos, c.via == Via::V4) << via;
        EXPECT_EQ(via.find("vne2e-v6") != std::string::npos, c.via == Via::V6) << via;
        if (c.originOn6) {
            // The brackets and the port must survive in Host, also when a proxy passed the request
            // on.
            EXPECT_EQ(m_origin6.LastHost(), "[::1]:" + std::to_string(m_origin6.Port()));
        }
    }
}

TEST_F(Ipv6LiteralTest, ExclusionsNameLiteralHostsWithOrWithoutBrackets)
{
    const std::string port = std::to_string(m_origin6.Port());
    const struct {
        std::string exclude;
        bool bypassed;
    } cases[] = {
        {"::1", true},  {"[::1]", true}, {"[::1]:" + port, true}, {"[::1]:1", false}, {"::1/128", true},
        {"::/0", true}, {"::2", false},  {"127.0.0.1", false},    {"<local>", false},  // a literal is not a plain name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("exclude '" + c.exclude + "'");
        UseProxy("127.0.0.1", m_proxy4.Port(), c.exclude);
        const Fetched fetched = Fetch(NewSession(), m_origin6.Url("/hello"));
        // The proxy can reach ::1 as well, so the fetch succeeds either way and only Via tells
        // whether the exclusion took effect.
        EXPECT_EQ(fetched.code, 200);
        EXPECT_EQ(m_origin6.LastVia().find("vne2e-v4") == std::string::npos, c.bypassed) << m_origin6.LastVia();
    }
}

TEST_F(Ipv6LiteralTest, AProxyScriptGetsTheHostWithoutBracketsAndTheUrlAsWritten)
{
    // Only a script that sees what browsers pass lets the request go DIRECT; anything else sends it
    // to a port that refuses.
    const std::string refusing = "PROXY 127.0.0.1:" + std::to_string(vntest::FreeLoopbackPort());
    // The host must equal "::1" exactly, while the URL only has to begin with the bracketed form,
    // port and path included.
    UseScript(
        "function FindProxyForURL(url, host) {\n"
        "  if (host == \"::1\" && url.indexOf(\"http://[::1]:" +
        std::to_string(m_origin6.Port()) +
        "/hello\") == 0) return \"DIRECT\";\n"
        "  return \"" +
        refusing + "\";\n}\n");
    const Fetched fetched = Fetch(NewSession(), m_origin6.Url("/hello"));
    EXPECT_EQ(fetched.executed, S_OK);
    // The script's view isn't read back: a 200 is the evidence, since the other branch leads to a
    // port that refuses.
    EXPECT_EQ(fetched.code, 200);
    EXPECT_EQ(fetched.body, kHelloBody);
}

TEST_F(Ipv6LiteralTest, TunnelsAndTheLocalProxyCarryLiteralHosts)
{
    EchoServer echo6(true);
    ASSERT_GT(echo6.Port(), 0);
    // Both spellings must give the same tunnel, first direct, then through each proxy.
    for (const char* host : {"::1", "[::1]"}) {
        SCOPED_TRACE(host);
        Configure({{"proxy/mode", "0"}});
        ExpectTunnelRelays(NewSession(), echo6, host);
        UseProxy("127.0.0.1", m_proxy4.Port());
        ExpectTunnelRelays(NewSession(), echo6, host);  // CONNECT [::1]:port
        UseProxy("::1", m_proxy6.Port());
        ExpectTunnelRelays(NewSession(), echo6, host);
    }

    UseProxy("::1", m_proxy6.Port());
    CVnWebProxyClient localProxy;
    ASSERT_EQ(NewSession().CreateProxy(localProxy), S_OK);
    std::int32_t localPort = 0;
    ASSERT_EQ(localProxy.get_LocalPort(localPort), S_OK);
    // The request takes two hops, from the local proxy to the one on ::1 and then to the origin,
    // so the checks below cover both Host and the upstream's Via.
    const auto [status, body] = FetchThroughProxy(localPort, m_origin6.Url("/hello"));
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, kHelloBody);
    EXPECT_EQ(m_origin6.LastHost(), "[::1]:" + std::to_string(m_origin6.Port()));
    EXPECT_NE(m_origin6.LastVia().find("vne2e-v6"), std::string::npos) << m_origin6.LastVia();

    // Reading the log stops the proxy, so this comes after the last use of it. Via can't show a
    // tunnel's route, but the CONNECT line does, and it must carry brackets.
    const std::string log = m_proxy4.StopAndReadLog();
    EXPECT_NE(log.find("CONNECT [::1]:" + std::to_string(echo6.Port())), std::string::npos) << log;
}

}  // namespace
