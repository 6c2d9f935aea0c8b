// Proxy lists as resolution hands them on, the exclusion rules, and the order in which a route
// tries its entries once a proxy could not be reached.
#include "server/settings/VnProxyList.h"

#include <gtest/gtest.h>

namespace {

// The entries of a list as one text: "PROXY a:80 | DIRECT".
std::string Describe(const std::vector<VnProxyEntry>& entries)
{
    std::string text;
    for (const VnProxyEntry& entry : entries)
        text += (text.empty() ? "" : " | ") + entry.Text();
    return text;
}

TEST(ProxyList, ReadsEveryFormOfTheResolvedText)
{
    struct Case {
        const char* text;
        bool secure;
        const char* entries;
    } const cases[] = {
        // What resolution leaves of script answers ("PROXY " taken from the first entry).
        {"p:8080; DIRECT", false, "PROXY p:8080 | DIRECT"},
        {"a; PROXY b", false, "PROXY a:80 | PROXY b:80"},
        {"a;", false, "PROXY a:80"},
        {"dead:1; PROXY b:2; DIRECT", false, "PROXY dead:1 | PROXY b:2 | DIRECT"},
        {"DIRECT; a:3128", false, "DIRECT | PROXY a:3128"},
        {"  a:1 ;; ;  proxy b:2  ", false, "PROXY a:1 | PROXY b:2"},
        {"HTTP h; HTTPS s; SOCKS k; SOCKS4 f; SOCKS5 v", false,
         "PROXY h:80 | HTTPS s:443 | SOCKS4 k:1080 | SOCKS4 f:1080 | SOCKS5 v:1080"},
        {"socks5 v:9050; direct", false, "SOCKS5 v:9050 | DIRECT"},
        {"PROXY [::1]:3128; PROXY [fe80::1]", false, "PROXY [::1]:3128 | PROXY [fe80::1]:80"},
        // Unusable entries are left out; nothing usable is DIRECT.
        {"a:99999; BOGUS b:1; PROXY c:x; PROXY :80; PROXY d:81", false, "PROXY d:81"},
        {"", false, "DIRECT"},
        {";", false, "DIRECT"},
        // Manual settings: "host:port", a URL, a per-scheme list.
        {"proxy.example:3128", false, "PROXY proxy.example:3128"},
        {"http://proxy.example:3128", true, "PROXY proxy.example:3128"},
        {"socks5://s.example:1081", false, "SOCKS5 s.example:1081"},
        {"http=h:1;https=s:2", false, "PROXY h:1"},
        {"http=h:1;https=s:2", true, "PROXY s:2"},
        {"http=h:1;socks=k:3", true, "SOCKS4 k:3"},
        {"ftp=f:21", false, "DIRECT"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Describe(VnParseProxyList(c.text, c.secure)), c.entries) << c.text << (c.secure ? " (https)" : "");
}

TEST(ProxyList, CurlGetsSchemeAndAddressOfEachKind)
{
    EXPECT_EQ(VnParseProxyList("a:1", false)[0].CurlProxy(), "http://a:1");
    EXPECT_EQ(VnParseProxyList("HTTPS a", false)[0].CurlProxy(), "https://a:443");
    EXPECT_EQ(VnParseProxyList("SOCKS a", false)[0].CurlProxy(), "socks4://a:1080");
    EXPECT_EQ(VnParseProxyList("SOCKS5 [::1]:9", false)[0].CurlProxy(), "socks5h://[::1]:9");
    EXPECT_EQ(VnParseProxyList("DIRECT", false)[0].CurlProxy(), "");
}

TEST(ProxyExclusions, FollowThePlatformClientsBypassRules)
{
    struct Case {
        const char* exclude;
        bool noLocal;
        const char* host;
        int port;
        bool bypassed;
    } const cases[] = {
        {"10.*", false, "10.1.2.3", 80, true},
        {"10.*", false, "110.1.2.3", 80, false},
        {"192.168.1.*", false, "192.168.1.77", 80, true},
        {"192.168.1.*", false, "192.168.2.77", 80, false},
        {"*.intra.example", false, "www.intra.example", 80, true},
        {"*.intra.example", false, "intra.example", 80, false},
        {"intranet*", false, "intranet-wiki.corp", 80, true},
        {"www.example.*", false, "www.example.org", 443, true},
        {"www.*.com", false, "www.shop.com", 80, true},
        {"example.com", false, "example.com", 80, true},
        {"example.com", false, "www.example.com", 80, false},  // no suffix rule
        {"EXAMPLE.com", false, "Example.COM", 80, true},
        {"a.example;b.example", false, "b.example", 80, true},
        {"a.example, b.example", false, "b.example", 80, true},
        {"a.example b.example\tc.example", false, "c.example", 80, true},
        {"intranet:8080", false, "intranet", 8080, true},
        {"intranet:8080", false, "intranet", 80, false},
        {"*:8080", false, "anything.example", 8080, true},
        {"[::1]", false, "::1", 80, true},
        {"[::1]:81", false, "[::1]", 80, false},
        {"<local>", false, "wiki", 80, true},
        {"<local>", false, "wiki.corp", 80, false},
        {"", true, "localhost", 80, true},
        {"", true, "127.0.0.1", 80, false},
        {"", true, "::1", 80, false},
        {"*", false, "any.example", 80, true},
        {"localhost;127.0.0.0/8;::1", false, "127.1.2.3", 80, true},  // GNOME's default
        {"127.0.0.0/8", false, "128.0.0.1", 80, false},
        {"10.1.0.0/16", false, "10.1.255.7", 80, true},
        {"10.1.0.0/16", false, "10.2.0.1", 80, false},
        {"fd00::/8", false, "[fd12::1]", 80, true},
        {"fd00::/8", false, "fe80::1", 80, false},
        {"10.0.0.0/8", false, "ten.example", 80, false},
        {"10.0.0.0/33", false, "10.0.0.1", 80, false},
        {"", false, "any.example", 80, false},
        {";;, ,", false, "any.example", 80, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VnBypassesProxy(c.host, c.port, c.exclude, c.noLocal), c.bypassed)
            << "exclude '" << c.exclude << "' noLocal " << c.noLocal << " host " << c.host << ":" << c.port;
}

TEST(ProxyRoute, BypassGoesDirectAndUnreachableProxiesGoLast)
{
    EXPECT_EQ(Describe(VnProxyRoute("p:1; DIRECT", "*.intra", false, "www.intra", 80, false)), "DIRECT");
    EXPECT_EQ(Describe(VnProxyRoute("", "", false, "host", 80, false)), "DIRECT");

    const std::string list = "route-dead.test:1; PROXY route-alive.test:2; DIRECT";
    EXPECT_EQ(Describe(VnProxyRoute(list, "", false, "h.example", 80, false)),
              "PROXY route-dead.test:1 | PROXY route-alive.test:2 | DIRECT");
    VnRememberProxyFailure(VnParseProxyList("route-dead.test:1", false)[0]);
    EXPECT_TRUE(VnIsProxyPassedOver(VnParseProxyList("route-dead.test:1", false)[0]));
    EXPECT_EQ(Describe(VnProxyRoute(list, "", false, "h.example", 80, false)),
              "PROXY route-alive.test:2 | DIRECT | PROXY route-dead.test:1");
    // A proxy of the same address but another kind is another proxy.
    EXPECT_FALSE(VnIsProxyPassedOver(VnParseProxyList("SOCKS5 route-dead.test:1", false)[0]));
}

}  // namespace
