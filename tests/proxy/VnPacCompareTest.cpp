// An independent check of the engine: the same scripts and URLs through Debian's pacparser.
// Every difference is printed; there must be none.
#include "tests/proxy/VnEngineClient.h"

#include <gtest/gtest.h>
#include <pacparser.h>

#include <cstdarg>
#include <iostream>
#include <vector>

namespace {

struct Target {
    const char* url;
    const char* host;
};

const Target kTargets[] = {
    {"http://www.example.com/index.html", "www.example.com"},
    {"https://secure.example.com:8443/login?x=1", "secure.example.com"},
    {"http://intranet/wiki", "intranet"},
    {"http://10.1.2.3/status", "10.1.2.3"},
    {"http://192.168.10.20:8080/a", "192.168.10.20"},
    {"http://localhost/", "localhost"},
    {"http://127.0.0.1:631/", "127.0.0.1"},
    {"http://mail.corp.example.org/inbox", "mail.corp.example.org"},
    {"ftp://files.example.net/pub/file.tgz", "files.example.net"},
    {"http://www.example.com.evil.org/", "www.example.com.evil.org"},
    {"https://api.service.example.com/v1/items?id=7&q=a", "api.service.example.com"},
    {"http://WWW.EXAMPLE.COM/Upper", "WWW.EXAMPLE.COM"},
};

// Bodies of FindProxyForURL(url, host); names resolved are only numeric or localhost, so both
// engines see the same answers from the resolver.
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
    "return isInNet(host, '127.0.0.0', '255.0.0.0') ? 'DIRECT' : 'PROXY nl:1';",
};

int Silent(const char*, va_list) { return 0; }

}  // namespace

// pacparser loses a few bytes per evaluation inside itself; that is not ours to report.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpacparser.so\n"; }

namespace {

// pacparser's answers for every target, "<failed>" where it has none. The texts belong to it.
std::vector<std::string> ReferenceAnswers(const std::string& script)
{
    std::vector<std::string> answers(std::size(kTargets), "<failed>");
    if (!pacparser_init())
        return answers;
    if (pacparser_parse_pac_string(script.c_str())) {
        for (std::size_t i = 0; i < std::size(kTargets); ++i)
            if (const char* proxy = pacparser_find_proxy(kTargets[i].url, kTargets[i].host))
                answers[i] = proxy;
    }
    pacparser_cleanup();
    return answers;
}

TEST(PacCompare, EngineAgreesWithPacparser)
{
    pacparser_set_error_printer(Silent);
    char address[64] = {};
    std::uint32_t size = sizeof address;
    ASSERT_EQ(CVnProxyConfigHelper::GetIPAddress(address, &size), 0u);
    pacparser_setmyip(address);  // kept across its set-ups; once, as it never frees the old one

    int compared = 0;
    int differences = 0;
    for (const char* body : kBodies) {
        const std::string script = std::string("function FindProxyForURL(url, host) {") + body + "}";
        vntest::Engine engine;
        ASSERT_TRUE(engine.InitText(script)) << script;
        const std::vector<std::string> references = ReferenceAnswers(script);
        for (std::size_t i = 0; i < std::size(kTargets); ++i) {
            const Target& target = kTargets[i];
            const std::string ours = engine.Eval(target.url, target.host);
            const std::string& reference = references[i];
            ++compared;
            EXPECT_NE(reference, "<failed>") << target.url << " in " << body;
            if (ours != reference) {
                ++differences;
                std::cout << "difference: " << target.url << " in " << body << "\n  engine:    " << ours
                          << "\n  pacparser: " << reference << "\n";
            }
        }
    }
    std::cout << compared << " evaluations of " << std::size(kBodies) << " scripts compared, " << differences
              << " differences\n";
    EXPECT_GE(std::size(kBodies), 30u);
    EXPECT_GE(compared, 300);
    EXPECT_EQ(differences, 0);
}

}  // namespace
