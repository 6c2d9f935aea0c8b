// Proxy lists and exclusions, shared by web requests, the local proxy's exchanges and tunnels:
// the ordered entries a proxy text names for one target, whether a host bypasses the proxy, and
// the process-wide memory of proxies that could not be reached lately.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

enum class VnProxyKind { Direct, Http, Https, Socks4, Socks5 };

struct VnProxyEntry {
    VnProxyKind kind = VnProxyKind::Direct;
    std::string host;  // an IPv6 address without brackets
    int port = 0;

    bool IsDirect() const { return kind == VnProxyKind::Direct; }
    // The proxy as libcurl takes it ("" for DIRECT): "http://h:p", "https://h:p", "socks4://h:p",
    // "socks5h://h:p" (the SOCKS5 proxy resolves the target's name, as browsers let it).
    std::string CurlProxy() const;
    // "h:p" ("[v6]:p"); "" for DIRECT.
    std::string HostPort() const;
    // The entry as a proxy script writes it: "PROXY h:p", "HTTPS h:p", "SOCKS4 h:p", "SOCKS5 h:p", "DIRECT".
    std::string Text() const;
    bool operator==(const VnProxyEntry&) const = default;
};

// The entries of a resolved proxy text for a target with the given scheme, in order. The text is
// "host:port" (manual mode), a per-scheme list "http=h:p;https=h:p;socks=h:p" (the entry for the
// scheme, else the socks one), or what a proxy script answered, with the keywords PROXY, HTTP,
// HTTPS, SOCKS (version 4), SOCKS4, SOCKS5 and DIRECT (any case) and entries separated by ";". A
// bare "host:port" is an HTTP proxy. Entries without a port take 80 (PROXY, HTTP), 443 (HTTPS)
// or 1080 (SOCKS); blank, empty and unusable entries are left out. No entry at all: DIRECT alone.
// Only the first kVnMaxProxyListEntries usable entries are kept; ignored (when given) receives the
// number of entries left after them.
inline constexpr std::size_t kVnMaxProxyListEntries = 64;
std::vector<VnProxyEntry> VnParseProxyList(const std::string& text, bool secure, std::size_t* ignored = nullptr);

// Whether a script answer names at least one proxy with a keyword ("SOCKS5 s:1080", "HTTPS h").
bool VnAnswerNamesProxy(const std::string& answer);

// Whether host (and port) bypass the proxy under an exclusion list: entries split at ";", ","
// and blanks; "*" matches any run of characters anywhere; compared without regard to case, with
// the host, or with "host:port" where the entry has a port; "<local>" (as does noLocal) bypasses
// host names without a dot; an address range ("127.0.0.0/8", "fd00::/8", as desktops write
// them) bypasses the addresses in it.
bool VnBypassesProxy(const std::string& host, int port, const std::string& exclude, bool noLocal);

// What a connection to host:port tries, in order: DIRECT alone when the host bypasses the proxy;
// otherwise the list, with the proxies that failed lately moved behind the others (they are
// still tried when nothing else worked). A list longer than kVnMaxProxyListEntries writes one
// record naming how many entries were ignored.
std::vector<VnProxyEntry> VnProxyRoute(const std::string& proxyText, const std::string& exclude, bool noLocal,
                                       const std::string& host, int port, bool secure);

// A proxy that could not be connected to is passed over by every route of this process for the
// retry period: 300 s, or VN_PROXY_RETRY_SECONDS from the server's environment.
void VnRememberProxyFailure(const VnProxyEntry& entry);
bool VnIsProxyPassedOver(const VnProxyEntry& entry);

// How long a listed proxy that another entry follows may take to accept a connection before the
// next entry is tried: 30000 ms, or VN_PROXY_CONNECT_TIMEOUT_MS from the server's environment.
long VnListedProxyConnectTimeoutMs();

// The whole walk of a list stays within the connect bound of the connection it serves: what is
// left of boundMs since the walk started (0: spent, no further entry is tried).
long VnRemainingWalkMs(std::chrono::steady_clock::time_point walkStart, long boundMs);
