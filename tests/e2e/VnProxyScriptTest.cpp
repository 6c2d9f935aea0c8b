// Proxy scripts as companies write them today, through the server process: the syntax and library
// of current browsers, the helpers where the browsers' answers used to differ, what the script
// writes to the log, and scripts that run away, eat memory or recurse without end. Which proxy
// carried a request is read from the origin's Via header (each tinyproxy writes its own name).
#include "tests/e2e/VnEndToEndSupport.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

namespace {

using namespace vne2e;

// There is no value for a failed request: a script that fails makes the request go direct, so
// every fetch in these tests is expected to succeed.
enum class Carrier { ProxyA, ProxyB, Direct };

// Lets the tests compare with EXPECT_STREQ, so a failure prints words instead of enum numbers. The
// default branch stands for Direct.
const char* Name(Carrier carrier)
{
    switch (carrier) {
    case Carrier::ProxyA: return "proxy A";
    case Carrier::ProxyB: return "proxy B";
    default: return "direct";
    }
}

class ProxyScriptTest : public EndToEndTest {
protected:
    void SetUp() override
    {
        EndToEndTest::SetUp();
        ASSERT_TRUE(m_proxyA.Ready());
        ASSERT_TRUE(m_proxyB.Ready());
        // The settings are written once per test. FetchWith changes only what the script's address
        // serves, so every later script has to be picked up without new settings.
        Configure({{"proxy/mode", "3"}, {"proxy/script", m_script.Url()}});
    }

    // The script with {A} and {B} replaced by the tinyproxies' loopback addresses.
    std::string Expand(std::string text) const
    {
        // The search restarts at the front after each replacement and ends because an address
        // contains no braces. Braces of the JavaScript code stay untouched, as only the exact
        // texts {A} and {B} match.
        for (const auto& [placeholder, port] : {std::pair{"{A}", m_proxyA.Port()}, std::pair{"{B}", m_proxyB.Port()}}) {
            for (std::size_t at; (at = text.find(placeholder)) != std::string::npos;)
                text.replace(at, std::string(placeholder).size(), "127.0.0.1:" + std::to_string(port));
        }
        return text;
    }

    // Fetches /hello under the host name given (the origin listens on 127.0.0.1) with the script
    // in force; the party that carried the request.
    Carrier FetchWith(const std::string& script, const std::string& host)
    {
        // The script is in place before the session is created, and each call uses a new session.
        m_script.Serve(Expand(script));
        const int requestsBefore = m_origin.Requests();
        const Fetched fetched = Fetch(NewSession(), m_origin.Url("/hello", host));
        // EXPECT is used because googletest's ASSERT macros can't be used in a function that
        // returns a value. After a failure here the carrier returned may be that of an earlier
        // request.
        EXPECT_EQ(fetched.executed, S_OK);
        EXPECT_EQ(fetched.code, 200);
        EXPECT_EQ(m_origin.Requests(), requestsBefore + 1);
        const std::string via = m_origin.LastVia();
        if (via.find("vne2e-a") != std::string::npos)
            return Carrier::ProxyA;
        // Without either proxy's name in the Via header the request is taken as direct.
        return via.find("vne2e-b") != std::string::npos ? Carrier::ProxyB : Carrier::Direct;
    }

    std::string Log() const
    {
        return vntest::ReadFile(m_bus.ConfigHome() + "/Varnel/VnConduva/Konfiguration/VnConduva.log");
    }

    // Counts from the start of the log, without overlaps. The text must not be empty, or the
    // position would never advance.
    int LogCount(const std::string& text) const
    {
        const std::string log = Log();
        int count = 0;
        for (std::size_t at = 0; (at = log.find(text, at)) != std::string::npos; at += text.size())
            ++count;
        return count;
    }

    // The names must match the ones FetchWith searches for in the Via header.
    Tinyproxy m_proxyA{m_folder.Sub("proxy-a"), "vne2e-a"};
    Tinyproxy m_proxyB{m_folder.Sub("proxy-b"), "vne2e-b"};
    ScriptOrigin m_script;
};

struct ScriptCase {
    const char* what;
    const char* script;
    const char* host;  // of the URL fetched (libcurl never sends "localhost" through a proxy)
    // A script that fails counts as Direct, so rows for broken scripts use the same field as rows
    // that choose a proxy.
    Carrier carrier;   // what a browser would choose
};

TEST_F(ProxyScriptTest, ScriptsInTodaysSyntaxChooseAsBrowsersDo)
{
    const ScriptCase cases[] = {
        {"class, template literal, arrow function, String.prototype.endsWith",
         "class Router {\n"
         "  constructor(near, far) { this.near = near; this.far = far; }\n"
         "  route(host) { return host.startsWith('127.') ? `PROXY ${this.near}` : `PROXY ${this.far}`; }\n"
         "}\n"
         "const router = new Router('{A}', '{B}');\n"
         "function FindProxyForURL(url, host) { return router.route(host); }\n",
         "127.0.0.1", Carrier::ProxyA},
        {"destructuring, default parameters, for...of, Array.prototype.includes",
         "const rules = [{ hosts: ['localhost'], proxy: 'PROXY {A}' }, { hosts: ['127.0.0.1'], proxy: 'PROXY {B}' }];\n"
         "function FindProxyForURL(url, host, { fallback = 'DIRECT' } = {}) {\n"
         "  for (const { hosts, proxy } of rules) if (hosts.includes(host)) return proxy;\n"
         "  return fallback;\n"
         "}\n",
         "127.0.0.1", Carrier::ProxyB},
        {"let in blocks, Object.entries, String.prototype.padStart, a date in the browsers' text form",
         "const table = { A: '{A}', B: '{B}' };\n"
         "function FindProxyForURL(url, host) {\n"
         "  let key = String(new Date('Tue Mar 03 2009').getDate()).padStart(2, '0') === '03' ? 'A' : 'B';\n"
         "  for (const [name, address] of Object.entries(table)) { let chosen = name === key; if (chosen) return "
         "`PROXY ${address}`; }\n"
         "  return 'DIRECT';\n"
         "}\n",
         "127.0.0.1", Carrier::ProxyA},
        {"shExpMatch with the regular-expression alternation tutorials show",
         "function FindProxyForURL(url, host) {\n"
         "  return shExpMatch(host, '(*.localhost|127.0.0.1)') ? 'PROXY {A}' : 'PROXY {B}';\n"
         "}\n",
         "127.0.0.1", Carrier::ProxyA},
        {"shExpMatch with a character class",
         "function FindProxyForURL(url, host) { return shExpMatch(host, '12[0-9].0.0.1') ? 'PROXY {B}' : 'PROXY {A}'; "
         "}",
         "127.0.0.1", Carrier::ProxyB},
        {"isInNet with host bits in the pattern",
         "function FindProxyForURL(url, host) { return isInNet(host, '127.1.2.3', '255.0.0.0') ? 'PROXY {A}' : 'PROXY "
         "{B}'; }",
         "127.0.0.1", Carrier::ProxyA},
        {"convert_addr and isValidIpAddress",
         "function FindProxyForURL(url, host) {\n"
         "  return isValidIpAddress(host) && (convert_addr(host) >>> 24) === 127 ? 'PROXY {B}' : 'PROXY {A}';\n"
         "}\n",
         "127.0.0.1", Carrier::ProxyB},
        {"localHostOrDomainIs with a partial name",
         "function FindProxyForURL(url, host) {\n"
         "  return localHostOrDomainIs('www.google', 'www.google.com') ? 'PROXY {A}' : 'PROXY {B}';\n"
         "}\n",
         "127.0.0.1", Carrier::ProxyA},
        {"a number as the answer is a failed script: direct", "function FindProxyForURL(url, host) { return 0; }",
         "127.0.0.1", Carrier::Direct},
        {"an object as the answer is a failed script: direct",
         "function FindProxyForURL(url, host) { return { toString() { return 'PROXY {A}'; } }; }", "127.0.0.1",
         Carrier::Direct},
    };
    for (const ScriptCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The expanded script is printed with a failure, so the addresses it really used can be
        // seen.
        EXPECT_STREQ(Name(FetchWith(c.script, c.host)), Name(c.carrier)) << Expand(c.script);
    }
    if (HasFailure())
        std::cerr << Log();
}

TEST_F(ProxyScriptTest, ScriptsBeyondTheirBoundsGoDirectAndTheServerServesOn)
{
    // Some rows would name a proxy if the script were allowed to finish: the loop while loading
    // precedes a function that returns A, and the regular expression gives A or B whether it
    // matches or not. Direct is therefore reached only when the script is stopped.
    const ScriptCase cases[] = {
        {"endless loop", "function FindProxyForURL(url, host) { for (;;) {} }", "127.0.0.1", Carrier::Direct},
        {"endless loop in an arrow function while loading",
         "const spin = () => { for (;;) {} }; spin(); function FindProxyForURL(url, host) { return 'PROXY {A}'; }",
         "127.0.0.1", Carrier::Direct},
        {"eats memory",
         "function FindProxyForURL(url, host) { const all = []; for (;;) all.push('x'.repeat(1 << 20) + all.length); }",
         "127.0.0.1", Carrier::Direct},
        {"recursion without end",
         "const deeper = (n) => deeper(n + 1) + 1; function FindProxyForURL(u, h) { return deeper(0); }", "127.0.0.1",
         Carrier::Direct},
        {"a regular expression that backtracks without end",
         "function FindProxyForURL(url, host) {\n"
         "  return shExpMatch('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!', '(a+)+') ? 'PROXY {A}' : "
         "'PROXY {B}';\n"
         "}\n",
         "127.0.0.1", Carrier::Direct},
    };
    for (const ScriptCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A script can fail while it is loaded or while it is asked, and each has its own message.
        // Adding the two counts lets one check serve both kinds of row.
        const int failedBefore =
            LogCount("InternetGetProxyInfo failed.") + LogCount("InternetInitializeAutoProxyDll failed.");
        EXPECT_STREQ(Name(FetchWith(c.script, c.host)), Name(c.carrier));
        // Exactly one more failure: it is logged, and the request doesn't run the script into its
        // bound a second time.
        EXPECT_EQ(LogCount("InternetGetProxyInfo failed.") + LogCount("InternetInitializeAutoProxyDll failed."),
                  failedBefore + 1);
    }
    // A proper script right after the runaway ones must choose its proxy again. B is expected
    // because going direct, the result of every row above, would not show a recovery.
    EXPECT_STREQ(Name(FetchWith("function FindProxyForURL(u, h) { return 'PROXY {B}'; }", "127.0.0.1")),
                 Name(Carrier::ProxyB));
}

TEST_F(ProxyScriptTest, AlertAndConsoleTextsReachTheLogOneRecordEach)
{
    // One text is written while the script loads and two while it is asked, so both phases are
    // covered by a single fetch.
    const std::string script =
        "alert('loading the script');\n"
        "function FindProxyForURL(url, host) {\n"
        "  console.log('asked for', host, 42);\n"
        "  alert('x'.repeat(5000));\n"
        "  return 'PROXY {A}';\n"
        "}\n";
    EXPECT_EQ(FetchWith(script, "127.0.0.1"), Carrier::ProxyA);
    // Each resolution loads the script and asks it once: one record of each per resolution.
    const int loaded = LogCount("Info about method [FindProxyForURL]. Message: loading the script");
    // The number of resolutions for one request is left open. The other counts are compared with
    // this one instead of a fixed number.
    EXPECT_GE(loaded, 1) << Log();
    // The arguments of console.log are joined by single spaces, and the number 42 appears as text.
    EXPECT_EQ(LogCount("Info about method [FindProxyForURL]. Message: asked for 127.0.0.1 42"), loaded) << Log();
    // A long text is cut to 1 KiB.
    EXPECT_EQ(LogCount("Message: " + std::string(1024, 'x') + "..."), loaded);
    // Of the 5,000 characters 1,024 are kept and "..." follows, so a run of 1,025 must not occur
    // anywhere in the log.
    EXPECT_EQ(LogCount(std::string(1025, 'x')), 0);
}

}  // namespace
