// Company proxy settings as the server process meets them: proxy script answers that list
// several proxies (two tinyproxies, a port that refuses, a SOCKS5 server, DIRECT), exclusion
// lists with wildcards, and a server whose own environment names other proxies. Which proxy
// carried a request is read from the origin's Via header (each tinyproxy writes its own name)
// and from the SOCKS5 server's count.
#include "tests/e2e/VnEndToEndSupport.h"
#include "tests/e2e/VnSocks5Server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace vne2e;

// The party that delivered a request to the origin. The test tables use it for the expected
// result, and CarrierOfLastRequest returns it as the observed one. Fails occurs only as an
// expectation: a request that never arrived leaves nothing at the origin to judge by, so tests
// check that case through the result code.
enum class Carrier { ProxyA, ProxyB, Socks, Direct, Fails };

class ProxyListTest : public EndToEndTest {
protected:
    void SetUp() override
    {
        // The base fixture comes first. A failed ASSERT below leaves SetUp at once, and googletest
        // then skips the test body, so no test runs with a proxy that isn't listening.
        EndToEndTest::SetUp();
        ASSERT_TRUE(m_proxyA.Ready());
        ASSERT_TRUE(m_proxyB.Ready());
        ASSERT_GT(m_socks.Port(), 0);
        // Filled once per test, so {X} and {Y} keep their ports through all of a test's script
        // answers. This matters because the server remembers entries that failed.
        m_addresses = {{"{A}", m_proxyA.Port()}, {"{B}", m_proxyB.Port()}, {"{S}", m_socks.Port()},
                       {"{X}", vntest::FreeLoopbackPort()}, {"{Y}", vntest::FreeLoopbackPort()}};
    }

    // The answer with its placeholders ({A}, {B}: the tinyproxies; {S}: SOCKS5; {X}, {Y}: ports
    // that refuse) replaced by loopback addresses.
    std::string Expand(std::string text) const
    {
        for (const auto& [placeholder, port] : m_addresses) {
            for (std::size_t at; (at = text.find(placeholder)) != std::string::npos;)
                text.replace(at, placeholder.size(), "127.0.0.1:" + std::to_string(port));
        }
        return text;
    }

    // Puts the answer in place before the settings are written, so a server that loads the script
    // because of the new settings already finds the new answer. Placeholders are expanded here, so
    // callers pass them raw.
    void UseScriptAnswer(const std::string& answer)
    {
        m_script.Answer(Expand(answer));
        Configure({{"proxy/mode", "3"}, {"proxy/script", m_script.Url()}});
    }

    std::string Log() const { return vntest::ReadFile(m_bus.ConfigHome() + "/Varnel/VnConduva/Konfiguration/VnConduva.log"); }

    // Counts occurrences that don't overlap, in the whole log since the server started. Tests that
    // run several requests therefore compare with a count taken before. The text must not be
    // empty: the position would never advance and the loop would not end.
    int LogCount(const std::string& text) const
    {
        const std::string log = Log();
        int count = 0;
        for (std::size_t at = 0; (at = log.find(text, at)) != std::string::npos; at += text.size())
            ++count;
        return count;
    }

    // Which party carried the origin's last request, judged by what changed since before.
    Carrier CarrierOfLastRequest(int socksBefore) const
    {
        // The Via header is that of the last request that arrived, so this is meaningful only
        // after a fetch that reached the origin.
        const std::string via = m_origin.LastVia();
        if (via.find("vne2e-a") != std::string::npos)
            return Carrier::ProxyA;
        if (via.find("vne2e-b") != std::string::npos)
            return Carrier::ProxyB;
        // A SOCKS5 server relays bytes and adds no Via header, so only its connection count tells
        // it from a direct request. The caller must take socksBefore ahead of the fetch.
        return m_socks.Connections() > socksBefore ? Carrier::Socks : Carrier::Direct;
    }

    // The names given here are the ones CarrierOfLastRequest looks for in the Via header; both
    // places must change together.
    Tinyproxy m_proxyA {m_folder.Sub("proxy-a"), "vne2e-a"};
    Tinyproxy m_proxyB {m_folder.Sub("proxy-b"), "vne2e-b"};
    Socks5Server m_socks;
    ScriptOrigin m_script;
    std::map<std::string, int> m_addresses;
};

TEST_F(ProxyListTest, ScriptAnswersAreTriedEntryByEntry)
{
    struct Case {
        const char* answer;
        Carrier carrier;
        // Written in the log's spelling, which can differ from the script's: "HTTP {A}" is logged
        // as "PROXY {A}", and "socks5 {S}" as "SOCKS5 {S}". It is empty where no entry serves.
        const char* servedBy;  // the entry the log names
    } const cases[] = {
        {"PROXY {A}; DIRECT", Carrier::ProxyA, "PROXY {A}"},
        {"PROXY {A}; PROXY {B}", Carrier::ProxyA, "PROXY {A}"},
        {"PROXY {B};", Carrier::ProxyB, "PROXY {B}"},
        {"PROXY {X}; PROXY {B}; DIRECT", Carrier::ProxyB, "PROXY {B}"},
        {"HTTP {X}; HTTP {A}", Carrier::ProxyA, "PROXY {A}"},
        {"PROXY {X}; PROXY {Y}; DIRECT", Carrier::Direct, "DIRECT"},
        {"PROXY {X}; PROXY {Y}", Carrier::Fails, ""},
        {"PROXY unresolvable..name:8080; PROXY {B}", Carrier::ProxyB, "PROXY {B}"},
        {"SOCKS5 {S}; DIRECT", Carrier::Socks, "SOCKS5 {S}"},
        {"SOCKS5 {X}; SOCKS5 {S}", Carrier::Socks, "SOCKS5 {S}"},
        {"socks5 {S}", Carrier::Socks, "SOCKS5 {S}"},
        {"DIRECT; PROXY {A}", Carrier::Direct, "DIRECT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Expand(c.answer));
        UseScriptAnswer(c.answer);
        // All rows share one origin, one SOCKS5 server and one log, so each row measures
        // differences. "PROXY {A}", for example, already served the first two rows when "HTTP {X};
        // HTTP {A}" expects it a third time.
        const int requestsBefore = m_origin.Requests();
        const int socksBefore = m_socks.Connections();
        const std::string served = "Proxy entry [" + Expand(c.servedBy) + "] serves the request.";
        const int servedBefore = LogCount(served);
        const Fetched fetched = Fetch(NewSession(), m_origin.Url("/hello"));
        // When every entry refuses and the script didn't list DIRECT, the request must fail. The
        // unchanged origin count shows that the server didn't quietly go direct instead.
        if (c.carrier == Carrier::Fails) {
            EXPECT_EQ(fetched.executed, VN_E_CONNECTION_FAILED);
            EXPECT_EQ(m_origin.Requests(), requestsBefore);
            // The remaining checks would read the Via header of an earlier row's request.
            continue;
        }
        EXPECT_EQ(fetched.executed, S_OK);
        EXPECT_EQ(fetched.code, 200);
        EXPECT_EQ(fetched.body, kHelloBody);
        // Exactly one more: walking past dead entries must not deliver the request twice.
        EXPECT_EQ(m_origin.Requests(), requestsBefore + 1);
        EXPECT_EQ(CarrierOfLastRequest(socksBefore), c.carrier) << "Via: " << m_origin.LastVia();
        EXPECT_EQ(LogCount(served), servedBefore + 1) << served;
    }
    // The server log is printed once, after all rows, and only if one of them failed.
    if (HasFailure())
        std::cerr << Log();
}

TEST_F(ProxyListTest, AProxyThatCouldNotBeReachedIsPassedOverAfterwards)
{
    UseScriptAnswer("PROXY {X}; PROXY {B}");
    const std::string unreachable = Expand("Proxy entry [PROXY {X}] can't be reached");
    // Each round opens a new session, so the memory of the refusing entry has to outlive the
    // session that found it.
    for (int round = 0; round < 3; ++round) {
        const Fetched fetched = Fetch(NewSession(), m_origin.Url("/hello"));
        EXPECT_EQ(fetched.code, 200);
        EXPECT_NE(m_origin.LastVia().find("vne2e-b"), std::string::npos) << m_origin.LastVia();
    }
    // Only the first request tried the refusing proxy; the later ones went to B at once.
    EXPECT_EQ(LogCount(unreachable), 1) << Log();
    // With nothing else left the passed-over proxy is tried again (and fails again).
    UseScriptAnswer("PROXY {X}");
    EXPECT_EQ(Fetch(NewSession(), m_origin.Url("/hello")).executed, VN_E_CONNECTION_FAILED);
}

TEST_F(ProxyListTest, LocalProxyAndTunnelsChooseFromTheListToo)
{
    UseScriptAnswer("PROXY {X}; PROXY {B}; DIRECT");
    // The local proxy is a port that the server opens for a session. A plain HTTP client sends its
    // request there, and the server picks the upstream entry from the script's list.
    CVnWebProxyClient localProxy;
    ASSERT_EQ(NewSession().CreateProxy(localProxy), S_OK);
    std::int32_t localPort = 0;
    ASSERT_EQ(localProxy.get_LocalPort(localPort), S_OK);
    const auto [status, body] = FetchThroughProxy(localPort, m_origin.Url("/hello"));
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, kHelloBody);
    EXPECT_NE(m_origin.LastVia().find("vne2e-b"), std::string::npos) << m_origin.LastVia();

    // Tunnels: CONNECT through the first reachable HTTP proxy, or SOCKS5.
    EchoServer echo;
    // {X} has already failed above and could be passed over without a connect; {Y} has not been
    // tried when the loop starts.
    for (const char* tunnelAnswer : {"PROXY {Y}; PROXY {A}", "SOCKS5 {Y}; SOCKS5 {S}"}) {
        SCOPED_TRACE(Expand(tunnelAnswer));
        UseScriptAnswer(tunnelAnswer);
        const int socksBefore = m_socks.Connections();
        ExpectTunnelRelays(NewSession(), echo);
        // Only the SOCKS5 answer can be checked by count. The HTTP proxy's part is read from its
        // own log after the loop.
        if (std::string(tunnelAnswer).find("SOCKS5") != std::string::npos) {
            EXPECT_EQ(m_socks.Connections(), socksBefore + 1);
        }
    }
    // This stops proxy A, so it has to follow the last request that needs it.
    const std::string log = m_proxyA.StopAndReadLog();
    EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(echo.Port())), std::string::npos) << log;
}

TEST_F(ProxyListTest, ExclusionsFollowTheBypassRules)
{
    // Mode 2 takes a fixed address and port instead of a script. The loop below changes only the
    // exclusion keys, and rows that expect the proxy rely on these settings staying in force.
    Configure({{"proxy/mode", "2"}, {"proxy/address", "127.0.0.1"}, {"proxy/port", std::to_string(m_proxyA.Port())}});
    const std::string originPort = std::to_string(m_origin.Port());
    struct Case {
        std::string exclude;
        const char* noLocal;
        // The name put into the URL. Both names lead to the same origin, so a row differs only in
        // what the exclusion rules get to compare: "<local>" bypasses the proxy for localhost but
        // not for 127.0.0.1.
        const char* host;
        bool bypassed;
    } const cases[] = {
        {"", "false", "127.0.0.1", false},
        {"127.0.0.*", "false", "127.0.0.1", true},
        {"127.*", "false", "127.0.0.1", true},
        {"*.0.0.1", "false", "127.0.0.1", true},
        {"128.*;10.*", "false", "127.0.0.1", false},
        {"localhost,127.0.0.0/8,::1", "false", "127.0.0.1", true},
        {"LOCAL*", "false", "localhost", true},
        {"*host", "false", "localhost", true},
        {"l*a*t", "false", "localhost", true},
        {"calhost", "false", "localhost", false},  // no suffix rule
        {"localhost:" + originPort, "false", "localhost", true},
        {"localhost:1", "false", "localhost", false},
        {"vm, localhost", "false", "localhost", true},
        {"vm localhost", "false", "localhost", true},
        {"<local>", "false", "localhost", true},
        {"<local>", "false", "127.0.0.1", false},
        {"", "true", "localhost", true},
        {"*", "false", "127.0.0.1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " exclude='" + c.exclude + "' noLocal=" + c.noLocal);
        // Both keys are written for every row, so nothing of the previous row's exclusions
        // remains.
        Configure({{"proxy/exclude", c.exclude}, {"proxy/noLocal", c.noLocal}});
        const Fetched fetched = Fetch(NewSession(), m_origin.Url("/hello", c.host));
        EXPECT_EQ(fetched.code, 200);
        // A missing proxy name in the Via header means the request went direct; this is compared
        // with the row's expectation in either direction.
        EXPECT_EQ(m_origin.LastVia().find("vne2e-a") == std::string::npos, c.bypassed) << "Via: " << m_origin.LastVia();
    }
}

// Sets variables for the server process before its bus starts (the bus hands its environment to
// the server it activates) and restores them afterwards.
class ScopedServerVariables {
protected:
    explicit ScopedServerVariables(const std::map<std::string, std::string>& variables)
    {
        for (const auto& [name, value] : variables) {
            // The old value is copied before setenv, which may invalidate the pointer that getenv
            // returned.
            const char* old = std::getenv(name.c_str());
            m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    // Runs after the fixture's own parts are gone, because the fixtures name this class as their
    // first base. The variables thus stay set for as long as the server may need them.
    ~ScopedServerVariables()
    {
        for (const auto& [name, value] : m_saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    // An empty optional marks a variable that was not set at all. It has to be removed again, not
    // set to an empty string.
    std::map<std::string, std::optional<std::string>> m_saved;
};

// A login profile's proxy variables: everything excluded, proxies that refuse.
class ProxyVariablesForTheServer : public ScopedServerVariables {
protected:
    ProxyVariablesForTheServer() : ScopedServerVariables(Variables("http://127.0.0.1:" + std::to_string(vntest::FreeLoopbackPort()))) {}

private:
    // Static because it is called while the base class is still being constructed.
    static std::map<std::string, std::string> Variables(const std::string& refusing)
    {
        // Either kind of variable would show if it took effect: honouring the exclusion would turn
        // the rows that expect a proxy into direct requests, and using one of the proxies would
        // end at a port that refuses.
        return {{"no_proxy", "*"},          {"NO_PROXY", "*"},     {"http_proxy", refusing},
                {"HTTPS_PROXY", refusing}, {"all_proxy", refusing}, {"ALL_PROXY", refusing}};
    }
};

// The order of the bases matters. They are constructed from left to right, so the environment is
// changed before the fixture with the bus comes into being.
class ServerEnvironmentTest : public ProxyVariablesForTheServer, public ProxyListTest {};

TEST_F(ServerEnvironmentTest, TheServersOwnProxyVariablesNeverOverrideItsSettings)
{
    struct Case {
        const char* mode;
        const char* answer;  // the script's, in mode 3
        Carrier carrier;
    } const cases[] = {
        {"0", "", Carrier::Direct},
        {"2", "", Carrier::ProxyA},
        {"3", "PROXY {B}", Carrier::ProxyB},
        {"3", "SOCKS5 {S}", Carrier::Socks},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("mode ") + c.mode + " " + c.answer);
        // The conversion to std::string compares the text; comparing the two char pointers would
        // compare addresses. Mode 0 takes the other branch and still gets proxy A's address, so
        // its row also shows that the address is ignored in that mode.
        if (std::string(c.mode) == "3")
            UseScriptAnswer(c.answer);
        else
            Configure({{"proxy/mode", c.mode}, {"proxy/address", "127.0.0.1"}, {"proxy/port", std::to_string(m_proxyA.Port())},
                       {"proxy/exclude", ""}});
        const int socksBefore = m_socks.Connections();
        const Fetched fetched = Fetch(NewSession(), m_origin.Url("/hello"));
        EXPECT_EQ(fetched.executed, S_OK);
        EXPECT_EQ(fetched.code, 200);
        EXPECT_EQ(CarrierOfLastRequest(socksBefore), c.carrier) << "Via: " << m_origin.LastVia();
    }
}

// A proxy that never accepts: its listener's queue is full, so connects to it wait unanswered.
class SilentProxy {
public:
    // The kernel completes the queued connection without any accept call, and it then occupies the
    // queue. Both sockets stay open until the destructor, so later connects get neither an
    // acceptance nor a refusal and can end only by timeout.
    SilentProxy()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        m_port = ListenOnLoopback(m_listener, 0);
        m_queued = VnConnectLoopback(m_port);  // fills the queue
    }
    ~SilentProxy()
    {
        ::close(m_queued);
        ::close(m_listener);
    }
    int Port() const { return m_port; }

private:
    int m_listener = -1;
    int m_queued = -1;
    int m_port = 0;
};

// As in ServerEnvironmentTest, the variables come first among the bases so that the server
// inherits them. The 500 ms bound the connect to a single proxy and keep the test short.
class ShortConnectBoundTest : public ScopedServerVariables, public ProxyListTest {
protected:
    ShortConnectBoundTest()
        : ScopedServerVariables(std::map<std::string, std::string> {{"VN_PROXY_CONNECT_TIMEOUT_MS", "500"}}) {}
};

TEST_F(ShortConnectBoundTest, AProxyThatNeverAnswersTheConnectGivesWayToTheNext)
{
    SilentProxy silent;
    ASSERT_GT(silent.Port(), 0);
    // The silent proxy's port is not among the placeholders, so its address is written out. The
    // same text then finds the entry in the log.
    const std::string silentEntry = "PROXY 127.0.0.1:" + std::to_string(silent.Port());
    UseScriptAnswer(silentEntry + "; PROXY {B}");
    const Fetched fetched = Fetch(NewSession(), m_origin.Url("/hello"));
    EXPECT_EQ(fetched.executed, S_OK);
    EXPECT_EQ(fetched.code, 200);
    EXPECT_NE(m_origin.LastVia().find("vne2e-b"), std::string::npos) << m_origin.LastVia();
    // A connect that times out is reported in the same words as one that is refused, and only
    // once.
    EXPECT_EQ(LogCount("Proxy entry [" + silentEntry + "] can't be reached"), 1) << Log();
}

// A script answer of n entries whose names the resolver rejects at once, "PROXY dead<i>..name:8080".
std::string UnresolvableEntries(int first, int count)
{
    std::string list;
    // The start number keeps names distinct between calls: (20000, 2) gives dead20000 and
    // dead20001. Every entry ends in "; ", so the caller can append another one directly.
    for (int i = first; i < first + count; ++i)
        list += "PROXY dead" + std::to_string(i) + "..name:8080; ";
    return list;
}

TEST_F(ProxyListTest, OnlyTheHeadOfALongListIsTried)
{
    // Names differ between the cases: a failed entry is passed over by later requests.
    const struct {
        const char* name;
        std::string answer;
        // The first row has 10,000 + 1 entries, so 10,001 - 64 = 9,937 are ignored, B among them.
        // The second has 40 + 1 + 9,959 = 10,000, which leaves 9,936; the "; " at its end adds no
        // entry.
        int ignored;      // entries after the first 64
        bool served;      // by proxy B
        // With 64 failing entries 63 records are expected, as the last one tried gets none in
        // these words. In the second row the 40 entries ahead of B each leave one.
        int unreachable;  // "can't be reached" records
    } cases[] = {
        {"10,000 unresolvable entries, then B", UnresolvableEntries(0, 10000) + "PROXY {B}", 9937, false, 63},
        {"40 unresolvable entries, B, 9,959 more",
         UnresolvableEntries(20000, 40) + "PROXY {B}; " + UnresolvableEntries(20040, 9959), 9936, true, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tooLong =
            "Proxy list too long: the first 64 entries are used, " + std::to_string(c.ignored) + " more are ignored.";
        const std::size_t logBefore = Log().size();
        const int unreachableBefore = LogCount("can't be reached");
        UseScriptAnswer(c.answer);
        const Fetched fetched = Fetch(NewSession(), m_origin.Url("/hello"));
        if (c.served) {
            EXPECT_EQ(fetched.executed, S_OK);
            EXPECT_EQ(fetched.code, 200);
            EXPECT_NE(m_origin.LastVia().find("vne2e-b"), std::string::npos) << m_origin.LastVia();
        } else {
            EXPECT_NE(fetched.executed, S_OK);
        }
        EXPECT_EQ(LogCount("can't be reached") - unreachableBefore, c.unreachable);
        // An absolute count works here because the number of ignored entries, and with it the
        // text, differs between the rows.
        EXPECT_EQ(LogCount(tooLong), 1);
        // One entry is at least 24 characters long, so 10,000 of them exceed 240,000 bytes.
        // Staying below 65,536 shows that the ignored entries are not written out.
        EXPECT_LT(Log().size() - logBefore, 64u * 1024) << "the log holds the list, not records of its head";
    }
    ExpectServerStillServes();
}

// Two bounds work together: 500 ms for each proxy and 1200 ms for the request's whole connect
// phase. Two silent proxies use up 1000 ms, and the third can't have its full time.
class ShortRequestConnectBoundTest : public ScopedServerVariables, public ProxyListTest {
protected:
    ShortRequestConnectBoundTest()
        : ScopedServerVariables(std::map<std::string, std::string>{{"VN_PROXY_CONNECT_TIMEOUT_MS", "500"},
                                                                   {"VN_HTTP_CONNECT_TIMEOUT_MS", "1200"}})
    {
    }
};

TEST_F(ShortRequestConnectBoundTest, TheWholeWalkOfAListStaysWithinTheConnectBound)
{
    // Each silent proxy takes its 500 ms; after the request's 1200 ms no further entry is tried,
    // however many are left, and B at the end of the list is never reached.
    std::vector<std::unique_ptr<SilentProxy>> silent;
    std::string answer;
    for (int i = 0; i < 10; ++i) {
        // Each object owns two descriptors that its destructor closes. Holding them by pointer
        // lets the vector grow without copying the objects, which would close sockets still in
        // use.
        silent.push_back(std::make_unique<SilentProxy>());
        ASSERT_GT(silent.back()->Port(), 0);
        answer += "PROXY 127.0.0.1:" + std::to_string(silent.back()->Port()) + "; ";
    }
    UseScriptAnswer(answer + "PROXY {B}");
    const Fetched fetched = Fetch(NewSession(), m_origin.Url("/hello"));
    EXPECT_NE(fetched.executed, S_OK);
    EXPECT_EQ(m_origin.Requests(), 0);
    // Deliberately loose, since the exact number depends on timing. Ten such records would mean
    // that the whole list was walked, about 5 seconds at 500 ms each.
    EXPECT_LT(LogCount("can't be reached, next entry"), 10) << Log();
    // The walk ends with a single record that the time is spent, not one for each entry left over.
    EXPECT_EQ(LogCount("ms is spent:"), 1) << Log();
}

}  // namespace
