// Proxy resolution through the engine library, with scripts from files and from an origin.
#include "server/settings/VnAutoProxyHelper.h"
#include "server/settings/VnProxyConfigHelper.h"
#include "server/settings/jsproxy/VnJsProxy.h"
#include "tests/proxy/VnProxyTestSupport.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// "unresolvable..name" below is a name the resolver refuses without asking a name server:
// no lookup of these tests leaves the machine.

using vntest::Origin;
using vntest::ScratchFolder;

TEST(ProxyFromString, TurnsScriptAnswersIntoProxyTexts)
{
    // The first upper-case PROXY keyword is cut out wherever it stands, and later ones stay:
    // "SOCKS s:1080; PROXY p:8080" becomes "SOCKS s:1080; p:8080", while in "PROXY p1:8080; PROXY
    // p2:8080" the second keyword is kept. An answer of DIRECT gives S_FALSE with no proxy, and an
    // empty or unknown answer is an error. "PROXY " alone still counts as S_OK, with an empty
    // text.
    struct Case {
        std::string answer;
        HRESULT status;
        std::string proxy;
    } const cases[] = {
        {"PROXY p1:8080", S_OK, "p1:8080"},
        {"PROXY p1:8080; PROXY p2:8080", S_OK, "p1:8080; PROXY p2:8080"},
        {"PROXY p1:8080; DIRECT", S_OK, "p1:8080; DIRECT"},
        {"  PROXY  p1:8080 \t", S_OK, "p1:8080"},
        {"SOCKS s:1080; PROXY p:8080", S_OK, "SOCKS s:1080; p:8080"},
        {"PROXY ", S_OK, ""},
        {"DIRECT", S_FALSE, ""},
        {"DIRECT; PROXY-less", S_FALSE, ""},
        {"", VN_E_SCRIPT_ANSWER, ""},
        // Keywords are read as browsers read them: any case, and proxies named without PROXY.
        {"proxy p1:8080", S_OK, "proxy p1:8080"},
        {"SOCKS s:1080", S_OK, "SOCKS s:1080"},
        {" SOCKS5 s; DIRECT ", S_OK, "SOCKS5 s; DIRECT"},
        {"HTTPS h:8443", S_OK, "HTTPS h:8443"},
        {"BOGUS x:1", VN_E_SCRIPT_ANSWER, ""},
    };
    for (const Case& c : cases) {
        // The old text shows whether the function clears its output: the cases without a proxy
        // expect it empty, not left alone.
        std::string proxy = "stale";
        EXPECT_EQ(CVnProxyConfigHelper::GetProxyFromString(c.answer, proxy), c.status) << c.answer;
        EXPECT_EQ(proxy, c.proxy) << c.answer;
    }
}

TEST(UrlParts, SplitsHttpAndHttpsUrls)
{
    // The folder is here for its log, which must stay empty while well-formed urls are split.
    ScratchFolder folder;
    struct Case {
        std::string url;
        HRESULT status;
        std::string host;
        std::string path;
        int port;
        int scheme;
    } const cases[] = {
        {"http://www.example.com/a/b?x=1&y=2", S_OK, "www.example.com", "/a/b?x=1&y=2", 80, VnSchemeHttp},
        {"https://www.example.com/", S_OK, "www.example.com", "/", 443, VnSchemeHttps},
        {"http://user:pw@host.example:8080/p#frag", S_OK, "host.example", "/p#frag", 8080, VnSchemeHttp},
        {"HTTP://Host.Example/x", S_OK, "Host.Example", "/x", 80, VnSchemeHttp},
        {"http://10.1.2.3:3128", S_OK, "10.1.2.3", "/", 3128, VnSchemeHttp},
    };
    for (const Case& c : cases) {
        // The outputs are new for each url, so a value left over from the previous case can't pass
        // for an answer.
        std::string host;
        std::string path;
        int port = 0;
        int scheme = 0;
        EXPECT_EQ(CVnProxyConfigHelper::GetUrlParts(c.url, host, path, port, scheme), c.status) << c.url;
        EXPECT_EQ(host, c.host) << c.url;
        EXPECT_EQ(path, c.path) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_EQ(scheme, c.scheme) << c.url;
    }
    EXPECT_EQ(folder.Log(), "");
}

// Both refusals return the same status; only the log tells an unsupported scheme from a text that
// can't be split.
TEST(UrlParts, RefusesOtherSchemesSilentlyAndBrokenUrlsWithARecord)
{
    ScratchFolder folder;
    std::string host;
    std::string path;
    int port = 0;
    int scheme = 0;
    EXPECT_EQ(CVnProxyConfigHelper::GetUrlParts("ftp://files.example/x", host, path, port, scheme), VN_E_BAD_URL);
    // This has to be checked before the next call, which writes to the same log.
    EXPECT_EQ(folder.Log(), "");
    EXPECT_EQ(CVnProxyConfigHelper::GetUrlParts("no url at all", host, path, port, scheme), VN_E_BAD_URL);
    // Even on failure the host is filled, with the whole text that was given.
    EXPECT_EQ(host, "no url at all");
    EXPECT_NE(folder.Log().find("Error in method [CVnProxyConfigHelper::GetUrlParts]. Message: InternetCrackUrl "
                                "failed. Error code: "),
              std::string::npos);
}

TEST(UrlParts, HostByUrlTakesBareHostNames)
{
    const std::pair<std::string, std::string> cases[] = {
        {"www.example.com", "www.example.com"},
        {"www.example.com:443", "www.example.com"},
        {"https://secure.example/x", "secure.example"},
        {"http://plain.example", "plain.example"},
    };
    for (const auto& [text, expected] : cases) {
        std::string host;
        EXPECT_EQ(CVnProxyConfigHelper::GetHostByUrl(text, host), S_OK) << text;
        EXPECT_EQ(host, expected) << text;
    }
}

TEST(HostHelpers, IsInNetComparesMaskedAddresses)
{
    struct Case {
        const char* address;
        const char* network;
        const char* mask;
        bool expected;
    } const cases[] = {
        {"10.1.2.3", "10.1.0.0", "255.255.0.0", true},
        {"10.2.2.3", "10.1.0.0", "255.255.0.0", false},
        {"10.1.2.3", "10.1.2.3", "255.255.255.255", true},
        {"192.168.0.1", "0.0.0.0", "0.0.0.0", true},
        // The pattern is masked too: host bits in it don't change the network it names.
        {"10.1.2.3", "10.1.2.3", "255.255.0.0", true},
        {"10.1.9.9", "10.1.2.3", "255.255.0.0", true},
        {"10.2.2.3", "10.1.2.3", "255.255.0.0", false},
        {"255.255.255.255", "255.255.255.0", "255.255.255.0", true},
        {"10.1", "10.1.0.0", "255.255.0.0", false},
        {"not.an.address", "10.1.0.0", "255.255.0.0", false},
        {"10.1.2.3", "bad network", "255.255.0.0", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CVnProxyConfigHelper::IsInNet(c.address, c.network, c.mask) != 0, c.expected) << c.address;
}

// Address literals, IPv6 included, come back as they were given, without needing a name entry.
TEST(HostHelpers, ResolveHostNameFollowsTheBufferProtocol)
{
    char buffer[64] = {};
    std::uint32_t size = sizeof buffer;
    EXPECT_EQ(CVnProxyConfigHelper::ResolveHostName("10.1.2.3", buffer, &size), 0u);
    EXPECT_STREQ(buffer, "10.1.2.3");
    EXPECT_EQ(CVnProxyConfigHelper::ResolveHostName("::1", buffer, &size), 0u);
    EXPECT_STREQ(buffer, "::1");
    EXPECT_EQ(CVnProxyConfigHelper::ResolveHostName("localhost", buffer, &size), 0u);
    EXPECT_STREQ(buffer, "127.0.0.1");

    std::uint32_t small = 4;
    EXPECT_EQ(CVnProxyConfigHelper::ResolveHostName("10.1.2.3", buffer, &small), 122u);
    EXPECT_EQ(small, 9u);
    EXPECT_EQ(CVnProxyConfigHelper::ResolveHostName("unresolvable..name", buffer, &size), 12007u);
    EXPECT_TRUE(CVnProxyConfigHelper::IsResolvable("localhost"));
    EXPECT_FALSE(CVnProxyConfigHelper::IsResolvable("unresolvable..name"));

    // The size is both input and output, so the full room is stated again before another function
    // uses the buffer.
    size = sizeof buffer;
    EXPECT_EQ(CVnProxyConfigHelper::GetIPAddress(buffer, &size), 0u);
    // The machine's own address isn't known to the test, so only its dotted form is checked.
    EXPECT_NE(std::string(buffer).find('.'), std::string::npos);
}

// ---- Resolution --------------------------------------------------------------------------------

class Resolution : public ::testing::Test {
protected:
    // The record that a discovery script was already downloaded lasts for the process. Without
    // this reset the download test would depend on which tests ran before it.
    void SetUp() override { CVnAutoProxyHelper::ResetScriptDownloadedForTesting(); }
    // The library name is a static setting that outlives the fixture. Putting it back here covers
    // tests that changed it and then failed.
    void TearDown() override { CVnProxyConfigHelper::SetEngineLibraryName(VN_JSPROXY_LIBRARY); }

    // Starts from the defaults, so a test's result depends only on the mode and the script
    // location set here.
    CConfigData ScriptConfig(const std::string& location) const
    {
        CConfigData config = CConfigData::Defaults();
        config.m_ProxyMode = ProxyScript;
        config.m_ProxyScript = location;
        return config;
    }

    // Resolves and checks that no temporary file stayed behind.
    HRESULT Resolve(const CConfigData& config, const std::string& url, std::string& proxy)
    {
        // In manual mode the bypass must become the configured exclusions, in the other modes it
        // must be emptied; the old text shows up a call that left it alone.
        std::string bypass = "stale";
        const HRESULT status = CVnProxyConfigHelper::GetProxyAddress(config, url, proxy, bypass);
        EXPECT_EQ(bypass, config.m_ProxyMode == ProxyManual ? config.m_ProxyExclude : "");
        // Checked after each resolution, failed ones included. It counts files in the whole
        // folder, so this helper doesn't suit resolutions running in parallel.
        EXPECT_EQ(folder_.TempFileCount(), 0u);
        return status;
    }

    // A substring search, so a test can name just the telling part of a record.
    bool Logged(const std::string& text) const { return folder_.Log().find(text) != std::string::npos; }

    // gtest builds a new fixture for each test, so files and log records don't carry over between
    // tests.
    ScratchFolder folder_;
    Origin origin_;
};

// The host selects the outcome: a proxy with a fallback, DIRECT, a loop without end, or a keyword
// no browser knows. Any other host gets its own arguments back as "url|host", which lets a test
// see exactly what the script was called with.
constexpr const char* kHostScript = "function FindProxyForURL(url, host) {\n"
                                    "  if (dnsDomainIs(host, '.example.com')) return 'PROXY corp:3128; DIRECT';\n"
                                    "  if (host === 'direct.test') return 'DIRECT';\n"
                                    "  if (host === 'loop.test') for (;;) {}\n"
                                    "  if (host === 'junk.test') return 'GOPHER g:70';\n"
                                    "  return 'PROXY ' + url + '|' + host;\n"
                                    "}\n";

// No script location is set in any of these configurations, so an attempt to load one would show.
TEST_F(Resolution, NoneAndManualModesNeedNoScript)
{
    CConfigData config = CConfigData::Defaults();
    std::string proxy = "stale";
    config.m_ProxyMode = ProxyNone;
    EXPECT_EQ(Resolve(config, "http://a.example.com/", proxy), S_FALSE);
    EXPECT_EQ(proxy, "");

    config.m_ProxyMode = ProxyManual;
    config.m_ProxyAddress = "proxy";
    config.m_ProxyPort = 3128;
    config.m_ProxyExclude = "*.intra;10.*";
    EXPECT_EQ(Resolve(config, "http://a.example.com/", proxy), S_OK);
    // The proxy text is joined from the address and port settings.
    EXPECT_EQ(proxy, "proxy:3128");

    // A mode outside the known ones gives S_FALSE and leaves both outputs as they were. The call
    // is made directly because Resolve expects an emptied bypass.
    config.m_ProxyMode = 7;
    std::string bypass = "kept";
    proxy = "kept";
    EXPECT_EQ(CVnProxyConfigHelper::GetProxyAddress(config, "http://a/", proxy, bypass), S_FALSE);
    EXPECT_EQ(proxy, "kept");
    EXPECT_EQ(bypass, "kept");
}

TEST_F(Resolution, ScriptFromFileAndFromOriginGiveTheSameAnswers)
{
    const std::string path = folder_.WriteFile("proxy.pac", kHostScript);
    origin_.Serve("/proxy.pac", kHostScript);
    // The three forms are a file url, a bare path and an http url. All must give the same answers.
    for (const std::string& location : {"file://" + path, path, origin_.Url("/proxy.pac")}) {
        std::string proxy;
        EXPECT_EQ(Resolve(ScriptConfig(location), "http://www.example.com/a?b=c", proxy), S_OK) << location;
        EXPECT_EQ(proxy, "corp:3128; DIRECT") << location;
        // A tunnel resolves a bare host name: it is both the url and the host.
        EXPECT_EQ(Resolve(ScriptConfig(location), "remote.host", proxy), S_OK) << location;
        // The host matches none of the script's conditions, so the answer "PROXY
        // remote.host|remote.host" comes back with only the keyword cut off.
        EXPECT_EQ(proxy, "remote.host|remote.host") << location;
    }
    // Two resolutions used the origin and each fetched the script: one with a configured location
    // is not kept from one resolution to the next.
    EXPECT_EQ(origin_.Hits("/proxy.pac"), 2);
}

// A script failure must not block the request: whatever goes wrong, the proxy ends up empty and
// the cause is found only in the log.
TEST_F(Resolution, EveryFailureGoesDirectWithItsRecords)
{
    const std::string script = folder_.WriteFile("proxy.pac", kHostScript);
    // This throws while the script loads, so it fails at initialization and not when the function
    // is called.
    origin_.Serve("/throws.pac", "throw new Error('refused');");
    // One byte over the limit, the smallest size that has to be refused.
    origin_.Serve("/huge.pac", std::string(VN_JSPROXY_MAX_SCRIPT_BYTES + 1, ' '));
    // Each record is a part of the log text, and all of them must appear. The code 1 in the first
    // case is S_FALSE, since DIRECT is no real failure but is recorded all the same. The runaway
    // script is the one case here with S_OK, yet its proxy is empty too, so callers can't tell a
    // proxy was found by the status alone.
    struct Case {
        std::string location;
        std::string url;
        HRESULT status;
        std::vector<std::string> records;
    } const cases[] = {
        {script, "http://direct.test/", S_FALSE,
         {"[CVnProxyConfigHelper::GetProxyJS]. Message: GetProxyFromString error.", "GetProxyJS failed. Error code: 1."}},
        {script, "http://junk.test/", S_FALSE, {"GetProxyJS failed. Error code: 8004020D."}},
        // A script that runs away during evaluation is stopped; the request goes direct.
        {script, "http://loop.test/", S_OK, {"Message: InternetGetProxyInfo failed."}},
        {script, "http://bad host/", S_FALSE, {"Message: GetHostByUrl failed.", "Error code: 80040205."}},
        {folder_.Root() + "/missing.pac", "http://a/", S_FALSE,
         {"Message: InternetInitializeAutoProxyDll failed.", "Error code: 8004020E."}},
        {origin_.Url("/throws.pac"), "http://a/", S_FALSE,
         {"Message: InternetInitializeAutoProxyDll failed.", "Error code: 8004020E."}},
        {origin_.Url("/huge.pac"), "http://a/", S_FALSE,
         {"Message: Proxy script larger than allowed.", "Error code: 8004020C."}},
        {origin_.Url("/absent.pac"), "http://a/", S_FALSE,
         {"[CVnAutoProxyHelper::URLDownloadToFileEx]. Message: Wrong response code. Error code: 404.",
          "Message: URLDownloadToFile failed.", "Error code: 8004020C."}},
    };
    for (const Case& c : cases) {
        // Without this, a record left by an earlier case could satisfy a later one.
        folder_.ClearLog();
        std::string proxy = "stale";
        EXPECT_EQ(Resolve(ScriptConfig(c.location), c.url, proxy), c.status) << c.url << " " << c.location;
        // The old text must be gone in every case; otherwise a caller could send the request to a
        // proxy from an earlier answer.
        EXPECT_EQ(proxy, "") << c.url;
        for (const std::string& record : c.records)
            EXPECT_TRUE(Logged(record)) << record << "\nin\n" << folder_.Log();
    }
}

TEST_F(Resolution, MissingEngineLibraryOrEntryPointGivesLibraryMissing)
{
    const std::string script = folder_.WriteFile("proxy.pac", kHostScript);
    // The first library can't be opened at all. The second is the system's math library, which
    // loads but has none of the entry points. Both must end in the same error.
    for (const char* library : {"libvnjsproxy-absent.so", "libm.so.6"}) {
        folder_.ClearLog();
        CVnProxyConfigHelper::SetEngineLibraryName(library);
        std::string proxy;
        // Called directly, GetProxyJS reports the missing library; the next call shows
        // GetProxyAddress turning the same failure into S_FALSE, to go direct.
        EXPECT_EQ(CVnProxyConfigHelper::GetProxyJS(ScriptConfig(script), "http://a/", proxy), VN_E_LIBRARY_MISSING);
        EXPECT_EQ(Resolve(ScriptConfig(script), "http://a/", proxy), S_FALSE);
        // Two records are expected, one from each level: GetProxyJS names the cause and
        // GetProxyAddress adds the status code.
        EXPECT_TRUE(Logged("Error in method [CVnProxyConfigHelper::GetProxyJS]. Message: InternetInitializeAutoProxyDll "
                           "or InternetDeInitializeAutoProxyDll or InternetGetProxyInfo initialization failed."));
        EXPECT_TRUE(Logged("Error in method [CVnProxyConfigHelper::GetProxyAddress]. Message: GetProxyJS failed. "
                           "Error code: 80040214."));
    }
}

TEST_F(Resolution, OverlappingResolutionsKeepTheirOwnScripts)
{
    // Each script keeps its name in a global variable, so if two resolutions shared engine state
    // or a script file, one would answer with the other's name.
    const auto script = [](const std::string& name) {
        return "var mine = '" + name + "'; function FindProxyForURL(u, h) { return 'PROXY ' + mine + ':1'; }";
    };
    origin_.Serve("/b.pac", script("b"));
    const std::string fileA = "file://" + folder_.WriteFile("a.pac", script("a"));
    const std::string urlB = origin_.Url("/b.pac");
    // Calls GetProxyAddress itself instead of Resolve, whose check for leftover files could see a
    // file the other thread is still using.
    const auto run = [&](const std::string& location, const std::string& expected, int& matches) {
        for (int i = 0; i < 25; ++i) {
            std::string proxy;
            std::string bypass;
            CVnProxyConfigHelper::GetProxyAddress(ScriptConfig(location), "http://h/", proxy, bypass);
            // Adds 1 for a match and 0 otherwise. Each thread has a counter of its own, read only
            // after the join, so no lock is needed.
            matches += proxy == expected;
        }
    };
    int matchesA = 0;
    int matchesB = 0;
    // std::thread copies its arguments; std::ref makes the thread count in the test's variable.
    std::thread a(run, fileA, "a:1", std::ref(matchesA));
    std::thread b(run, urlB, "b:1", std::ref(matchesB));
    a.join();
    b.join();
    EXPECT_EQ(matchesA, 25);
    EXPECT_EQ(matchesB, 25);
    // Only now, with both threads finished, must no temporary file be left.
    EXPECT_EQ(folder_.TempFileCount(), 0u);
}

// ---- Downloads ---------------------------------------------------------------------------------

TEST_F(Resolution, DiscoveryDownloadHappensOncePerProcessAndIsCopiedAfterwards)
{
    CVnTempFile first;
    origin_.Serve("/wpad.dat", "");
    // The origin answers with an empty body, which gives S_FALSE and a record instead of a script.
    EXPECT_EQ(CVnAutoProxyHelper::URLDownloadToFileEx(origin_.Url("/wpad.dat"), first.Path(), false), S_FALSE);
    EXPECT_TRUE(Logged("Error in method [CVnAutoProxyHelper::URLDownloadToFileEx]. Message: File was not downloaded."));

    // An empty body did not count: the next resolution tries again.
    origin_.Serve("/wpad.dat", kHostScript);
    EXPECT_EQ(CVnAutoProxyHelper::URLDownloadToFileEx(origin_.Url("/wpad.dat"), first.Path(), false), S_OK);
    CVnTempFile second;
    // The origin's content changes after the successful download, so a second fetch would put
    // "changed" into the file and be noticed below.
    origin_.Serve("/wpad.dat", "changed");
    EXPECT_EQ(CVnAutoProxyHelper::URLDownloadToFileEx(origin_.Url("/wpad.dat"), second.Path(), false), S_OK);
    // The empty answer and the good one make two hits; the third call was served without asking
    // the origin.
    EXPECT_EQ(origin_.Hits("/wpad.dat"), 2);

    std::ifstream copy(second.Path());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), kHostScript);
    // The script also stays in the shared file, with the same content as the copy handed out.
    std::ifstream shared(GetTempFilePath());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(shared), {}), kHostScript);
}

TEST(Discovery, WpadNamesStopAtTheRegistrableDomain)
{
    using List = std::vector<std::string>;
    // Labels are taken off the front one at a time, and the last name asked is the one just below
    // the public suffix: a.b.example.com gives three names and stops at wpad.example.com, since
    // com is a suffix. Going further would ask a host that belongs to none of the domain's owners.
    // Comparing whole lists checks the order too, from the longest name to the shortest. Case is
    // lowered and a final dot dropped, so "example.com." gives only wpad.example.com.
    const std::pair<const char*, List> cases[] = {
        {"a.b.example.com", {"wpad.a.b.example.com", "wpad.b.example.com", "wpad.example.com"}},
        {"example.com.", {"wpad.example.com"}},
        {"Corp.Example.COM", {"wpad.corp.example.com", "wpad.example.com"}},
        // Two-label public suffixes: never "wpad.co.uk", "wpad.com.au", "wpad.co.jp".
        {"corp.co.uk", {"wpad.corp.co.uk"}},
        {"dept.corp.co.uk", {"wpad.dept.corp.co.uk", "wpad.corp.co.uk"}},
        {"example.com.au", {"wpad.example.com.au"}},
        {"sales.example.co.jp", {"wpad.sales.example.co.jp", "wpad.example.co.jp"}},
        // "*.kawasaki.jp": every name below is a suffix, but for the exception "!city.kawasaki.jp".
        {"x.lab.kawasaki.jp", {"wpad.x.lab.kawasaki.jp"}},
        {"lab.kawasaki.jp", {}},
        {"city.kawasaki.jp", {"wpad.city.kawasaki.jp"}},
        // Private suffixes of the list count too.
        {"team.someone.github.io", {"wpad.team.someone.github.io", "wpad.someone.github.io"}},
        // A suffix itself, or a top-level name, asks nothing.
        {"co.uk", {}},
        {"com", {}},
        {"github.io", {}},
        // Names the list does not know: down to two labels, a single label only by itself.
        {"a.corp.internal", {"wpad.a.corp.internal", "wpad.corp.internal"}},
        {"lan", {"wpad.lan"}},
        {"", {}},
        {".", {}},
    };
    for (const auto& [domain, expected] : cases)
        EXPECT_EQ(CVnAutoProxyHelper::WpadCandidates(domain), expected) << domain;
}

}  // namespace
