// An independent check of the engine: the same scripts and URLs through Debian's pacparser.
// Every difference is printed; there must be none.
#include "tests/proxy/VnEngineClient.h"

#include <gtest/gtest.h>
#include <pacparser.h>

#include <cctype>
#include <cstdarg>
#include <iostream>
#include <string>
#include <vector>

namespace {

// The host is kept as written in the list, including upper case, since the two engines get it
// lowered in different places.
struct Target {
    std::string url;
    std::string host;
};

// 300 distinct URLs: hosts of every shape the scripts test, each with several schemes, ports,
// paths and queries.
std::vector<Target> MakeTargets()
{
    const char* const hosts[] = {
        "www.example.com", "secure.example.com", "intranet", "10.1.2.3", "192.168.10.20",
        "localhost", "127.0.0.1", "mail.corp.example.org", "files.example.net", "www.example.com.evil.org",
        "api.service.example.com", "WWW.EXAMPLE.COM", "wxample.com", "a.b.c.d.e.example.com", "172.16.5.4",
    };
    const char* const prefixes[] = {"http://", "https://", "http://", "ftp://"};
    const char* const ports[] = {"", ":8443", ":8080", ""};
    const char* const paths[] = {"/", "/index.html", "/a", "/login?x=1&y=2", "/Upper/Case/Path"};
    std::vector<Target> targets;
    for (const char* host : hosts)
        for (std::size_t scheme = 0; scheme < std::size(prefixes); ++scheme)
            for (const char* path : paths)
                targets.push_back({std::string(prefixes[scheme]) + host + ports[scheme] + path, host});
    return targets;
}

// Built once and never changed. The reference answers are matched to it by index, so its order has
// to stay the same during a run.
const std::vector<Target> kTargets = MakeTargets();

// Bodies of FindProxyForURL(url, host); names resolved are only numeric or localhost, so both
// engines see the same answers from the resolver and no lookup leaves the machine.
const char* const kBodies[] = {
    "return 'DIRECT';",
    "return isPlainHostName(host) ? 'DIRECT' : 'PROXY p:1';",
    "if (dnsDomainIs(host, '.example.com')) return 'PROXY corp:3128'; return 'DIRECT';",
    "return localHostOrDomainIs(host, 'intranet.corp') ? 'DIRECT' : 'PROXY q:2';",
    "return shExpMatch(url, 'https:*') ? 'PROXY tls:443' : 'PROXY plain:80';",
    "return shExpMatch(host, '*.example.*') ? 'PROXY ex:1' : 'DIRECT';",
    "return shExpMatch(url, '*/a') ? 'PROXY a:1' : 'PROXY b:1; DIRECT';",
    "var ip = /^\\d+\\.\\d+\\.\\d+\\.\\d+$/.test(host);"
    "return ip && isInNet(host, '10.0.0.0', '255.0.0.0') ? 'DIRECT' : 'PROXY n:1';",
    "return dnsDomainLevels(host) > 2 ? 'PROXY deep:1' : 'PROXY flat:' + dnsDomainLevels(host);",
    "return url.substring(0, 5) == 'http:' ? 'PROXY h:80' : 'DIRECT';",
    "return (host == 'localhost' || host == '127.0.0.1') ? 'DIRECT' : 'PROXY a:1; PROXY b:2; DIRECT';",
    "return 'PROXY ' + host.split('.').reverse()[0].toLowerCase() + '-gw:8080';",
    "return weekdayRange('SUN', 'SAT') ? 'DIRECT' : 'PROXY never:1';",
    "return timeRange(0, 23) ? 'PROXY t:1' : 'PROXY never:1';",
    "return dateRange('JAN', 'DEC') && dateRange(1, 31) ? 'PROXY d:1' : 'PROXY never:1';",
    "var ip = /^\\d+\\.\\d+\\.\\d+\\.\\d+$/.test(host);"
    "return ip && isInNetEx(host, '192.168.0.0/16') ? 'DIRECT' : 'PROXY x:1';",
    "return shExpMatch(host, '192.168.*') ? 'PROXY lan:1' : 'DIRECT';",
    "var bypass = ['*.corp.example.org', 'localhost', '127.*'];"
    "for (var i = 0; i < bypass.length; i++) if (shExpMatch(host, bypass[i])) return 'DIRECT';"
    "return 'PROXY main:3128';",
    "return /^https:\\/\\//.test(url) ? 'PROXY s:1' : 'PROXY p:1';",
    "return dnsDomainIs(host.toLowerCase(), 'example.com') ? 'PROXY lc:1' : 'DIRECT';",
    "return url.indexOf('?') >= 0 ? 'PROXY query:1' : 'DIRECT';",
    "var sum = 0; for (var i = 0; i < host.length; i++) sum += host.charCodeAt(i);"
    "return ['PROXY p0:1', 'PROXY p1:1', 'PROXY p2:1'][sum % 3];",
    "return dnsResolve('localhost') == '127.0.0.1' ? 'PROXY r:' + dnsResolve('10.9.8.7') : 'DIRECT';",
    "return isResolvable('localhost') ? 'PROXY ok:1' : 'DIRECT';",
    "function pick(h) { return h.length > 12 ? 'long' : 'short'; } return 'PROXY ' + pick(host) + ':1';",
    "return isInNet(myIpAddress(), '0.0.0.0', '0.0.0.0') ? 'PROXY me:1' : 'DIRECT';",
    "return shExpMatch(host, 'www.?xample.com') ? 'PROXY q:1' : 'DIRECT';",
    "return localHostOrDomainIs(host, 'www.example.com') ? 'DIRECT' : 'PROXY l:1';",
    "return dnsDomainIs(host, 'example.com') && !shExpMatch(host, '*.evil.org') ? 'PROXY safe:1' : 'DIRECT';",
    "return shExpMatch(url, '*Upper*') ? 'PROXY case:1' : 'DIRECT';",
    "var parts = url.split('/'); return 'PROXY seg' + parts.length + ':1';",
    "switch (host) { case 'intranet': return 'DIRECT'; case 'localhost': return 'PROXY lo:1';"
    " default: return 'PROXY def:1'; }",
    "var ip = /^\\d+\\.\\d+\\.\\d+\\.\\d+$/.test(host);"
    "return (ip || host == 'localhost') && isInNet(host, '127.0.0.0', '255.0.0.0') ? 'DIRECT' : 'PROXY nl:1';",
};

// Swallows pacparser's own messages. Its failures still show, as "<failed>" in the reference
// answers.
int Silent(const char*, va_list) { return 0; }

}  // namespace

// pacparser loses a few bytes per evaluation inside itself; that is not ours to report.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpacparser.so\n"; }

namespace {

// The host as browsers hand it to a script (our engine does the same): in lower case.
std::string BrowserHost(std::string host)
{
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char can hold.
    for (char& c : host)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return host;
}

// pacparser's answers for every target, "<failed>" where it has none. The texts belong to it.
std::vector<std::string> ReferenceAnswers(const std::string& script)
{
    // Filling the vector beforehand keeps it as long as kTargets on every path, so the caller can
    // index it even when pacparser fails to start or to parse the script.
    std::vector<std::string> answers(kTargets.size(), "<failed>");
    if (!pacparser_init())
        return answers;
    if (pacparser_parse_pac_string(script.c_str())) {
        // The lowered host is a temporary that lives until the call has returned. Assigning to the
        // string copies the answer, which is needed because the text is pacparser's and is not
        // kept past its cleanup.
        for (std::size_t i = 0; i < kTargets.size(); ++i)
            if (const char* proxy =
                    pacparser_find_proxy(kTargets[i].url.c_str(), BrowserHost(kTargets[i].host).c_str()))
                answers[i] = proxy;
    }
    // Runs after a failed parse too. Each script thus gets its own set-up, and nothing defined by
    // one body is left for the next.
    pacparser_cleanup();
    return answers;
}

// Runs every body against every target in both engines and counts the differences, going on after
// each one so that a single run shows them all.
TEST(PacCompare, EngineAgreesWithPacparser)
{
    pacparser_set_error_printer(Silent);
    char address[64] = {};
    std::uint32_t size = sizeof address;
    // The engine's helpers take the machine's address from this same function. Handing the result
    // to pacparser makes myIpAddress() agree in both, whichever address the machine has.
    ASSERT_EQ(CVnProxyConfigHelper::GetIPAddress(address, &size), 0u);
    pacparser_setmyip(address);  // kept across its set-ups; once, as it never frees the old one

    int compared = 0;
    int differences = 0;
    for (const char* body : kBodies) {
        const std::string script = std::string("function FindProxyForURL(url, host) {") + body + "}";
        // A new engine per body, like the fresh pacparser set-up, so both sides start each script
        // without leftover globals.
        vntest::Engine engine;
        ASSERT_TRUE(engine.InitText(script)) << script;
        // All reference answers for the body are collected, and pacparser is shut down again,
        // before our engine evaluates its first target.
        const std::vector<std::string> references = ReferenceAnswers(script);
        for (std::size_t i = 0; i < kTargets.size(); ++i) {
            const Target& target = kTargets[i];
            const std::string ours = engine.Eval(target.url, target.host);
            const std::string& reference = references[i];
            ++compared;
            // Both sides use the text "<failed>". Without this check, two failures would compare
            // as equal and pass for agreement.
            EXPECT_NE(reference, "<failed>") << target.url << " in " << body;
            // Only counted and printed here; the verdict is the single check at the end.
            if (ours != reference) {
                ++differences;
                std::cout << "difference: " << target.url << " in " << body << "\n  engine:    " << ours
                          << "\n  pacparser: " << reference << "\n";
            }
        }
    }
    std::cout << compared << " evaluations of " << std::size(kBodies) << " scripts compared, " << differences
              << " differences\n";
    // Lower bounds that keep the comparison from shrinking unnoticed: 30 scripts times 300 targets
    // are the 9000 evaluations asked for. Without them, emptied lists would pass with zero
    // differences.
    EXPECT_GE(std::size(kBodies), 30u);
    EXPECT_GE(kTargets.size(), 300u);
    EXPECT_GE(compared, 9000);
    EXPECT_EQ(differences, 0);
}

}  // namespace
