/*
 * Parses proxy lists, decides which hosts go direct and remembers proxies that could not be
 * reached. VnProxyRoute() ties this together: a blank list or an excluded host gives one direct
 * entry, otherwise the parsed entries keep their order except that recently failed proxies move to
 * the end. VnRememberProxyFailure() fills that memory, which is shared by the whole process behind
 * a mutex. Parsing is lenient: malformed entries are dropped, and a list with nothing usable means
 * direct. The last two functions give the time limits for trying entries in turn.
 */
#include "server/settings/VnProxyList.h"

#include "platform/VnHostText.h"
#include "platform/VnLog.h"
#include "platform/VnText.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <strings.h>

namespace {

constexpr const char* kBlanks = " \t\r\n\v\f";

std::string Lower(std::string text)
{
    // Taken as unsigned char because tolower is undefined for negative values, which bytes above
    // 127 have where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Splits at any of the separators; empty pieces are dropped.
std::vector<std::string> Split(const std::string& text, const char* separators)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of(separators, start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            pieces.push_back(text.substr(start, end - start));
        // After the last piece this steps past the end and stops the loop. "a;;b" gives "a" and
        // "b".
        start = end + 1;
    }
    return pieces;
}

int DefaultPort(VnProxyKind kind)
{
    // Applies when an address names no port, so "SOCKS5 s" means s:1080.
    switch (kind) {
    case VnProxyKind::Https: return 443;
    case VnProxyKind::Socks4:
    case VnProxyKind::Socks5: return 1080;
    default: return 80;
    }
}

std::optional<VnProxyKind> KindOfKeyword(const std::string& keyword)
{
    if (VnEqualNoCase(keyword, "PROXY") || VnEqualNoCase(keyword, "HTTP"))
        return VnProxyKind::Http;
    if (VnEqualNoCase(keyword, "HTTPS"))
        return VnProxyKind::Https;
    // The plain keyword "SOCKS" means version 4 here, while the URL scheme "socks" in
    // KindOfUrlScheme() means version 5.
    if (VnEqualNoCase(keyword, "SOCKS") || VnEqualNoCase(keyword, "SOCKS4"))
        return VnProxyKind::Socks4;
    if (VnEqualNoCase(keyword, "SOCKS5"))
        return VnProxyKind::Socks5;
    return std::nullopt;
}

std::optional<VnProxyKind> KindOfUrlScheme(const std::string& scheme)
{
    if (VnEqualNoCase(scheme, "http"))
        return VnProxyKind::Http;
    if (VnEqualNoCase(scheme, "https"))
        return VnProxyKind::Https;
    if (VnEqualNoCase(scheme, "socks4") || VnEqualNoCase(scheme, "socks4a"))
        return VnProxyKind::Socks4;
    if (VnEqualNoCase(scheme, "socks") || VnEqualNoCase(scheme, "socks5") || VnEqualNoCase(scheme, "socks5h"))
        return VnProxyKind::Socks5;
    return std::nullopt;
}

// "host", "host:port", "[v6]", "[v6]:port", also with a URL scheme in front (which then sets
// the kind) and a trailing "/".
std::optional<VnProxyEntry> ParseAddress(std::string text, VnProxyKind kind)
{
    if (const std::size_t scheme = text.find("://"); scheme != std::string::npos) {
        const std::optional<VnProxyKind> named = KindOfUrlScheme(text.substr(0, scheme));
        if (!named)
            return std::nullopt;
        kind = *named;
        text.erase(0, scheme + 3);
    }
    // Removed before the port is split off, since "8080/" would fail the digit check.
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    VnProxyEntry entry;
    entry.kind = kind;
    std::string port;
    if (!text.empty() && text.front() == '[') {
        // "[::1]:8080" gives host "::1" and port "8080". After the bracket only a colon may
        // follow, so "[::1]x" is rejected.
        const std::size_t close = text.find(']');
        if (close == std::string::npos)
            return std::nullopt;
        entry.host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':')
                return std::nullopt;
            port = text.substr(close + 2);
        }
    } else if (const std::size_t colon = text.find(':'); colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
        // Exactly one colon separates host and port. With two or more, as in "fe80::1", the whole
        // text is the host.
        entry.host = text.substr(0, colon);
        port = text.substr(colon + 1);
    } else {
        entry.host = text;  // no port, or an IPv6 address without brackets
    }
    if (entry.host.empty())
        return std::nullopt;
    if (port.empty()) {
        entry.port = DefaultPort(kind);
    } else {
        // Five digits at most, checked before atoi, so the conversion cannot overflow. "70000"
        // passes this test and fails the range check.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        entry.port = std::atoi(port.c_str());
        if (entry.port < 1 || entry.port > 65535)
            return std::nullopt;
    }
    return entry;
}

// One entry of a list: "DIRECT", "KEYWORD address", or (when allowed) a bare address.
std::optional<VnProxyEntry> ParseEntry(const std::string& piece, bool bareAddressAllowed)
{
    const std::vector<std::string> words = Split(piece, kBlanks);
    if (words.size() == 1) {
        // A default-constructed entry is the direct one; VnProxyRoute() and VnParseProxyList()
        // rely on this too.
        if (VnEqualNoCase(words[0], "DIRECT"))
            return VnProxyEntry {};
        return bareAddressAllowed ? ParseAddress(words[0], VnProxyKind::Http) : std::nullopt;
    }
    if (words.size() == 2) {
        if (const std::optional<VnProxyKind> kind = KindOfKeyword(words[0]))
            return ParseAddress(words[1], *kind);
    }
    // An unknown keyword or a third word makes the entry unusable, and the callers skip it.
    return std::nullopt;
}

// "http=h:p;https=h:p;socks=h:p": the scheme's own proxy, else the SOCKS one, else none.
std::vector<VnProxyEntry> ParsePerSchemeList(const std::string& text, bool secure)
{
    std::optional<VnProxyEntry> own;
    std::optional<VnProxyEntry> socks;
    for (const std::string& piece : Split(text, "; \t")) {
        const std::size_t equals = piece.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string scheme = piece.substr(0, equals);
        const std::string address = piece.substr(equals + 1);
        // The key names the traffic, not the way to talk to the proxy, so "https=b:81" is an HTTP
        // proxy used for secure URLs. The first address that parses wins; after a malformed one, a
        // later entry with the same key still gets its chance.
        if (!own && VnEqualNoCase(scheme, secure ? "https" : "http"))
            own = ParseAddress(address, VnProxyKind::Http);
        else if (!socks && VnEqualNoCase(scheme, "socks"))
            socks = ParseAddress(address, VnProxyKind::Socks4);
    }
    if (own)
        return {*own};
    if (socks)
        return {*socks};
    return {};
}

// Whole-text match, "*" for any run of characters; both sides already in lower case.
bool GlobMatches(const std::string& pattern, const std::string& text)
{
    std::size_t p = 0, t = 0;
    // Remembers the latest star and where its run of text currently ends. On a mismatch the run
    // grows by one character and the pattern restarts after the star: for "*.b.c" against
    // "a.x.b.c" the star first tries "a", fails at "x" and ends up covering "a.x". Earlier stars
    // need no second try, which keeps the work within pattern length times text length.
    std::size_t starAt = std::string::npos, resumeAt = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starAt = p++;
            resumeAt = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (starAt != std::string::npos) {
            p = starAt + 1;
            t = ++resumeAt;
        } else {
            return false;
        }
    }
    // Stars left at the end match an empty run. An empty pattern matches only an empty text.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool IsLocalName(const std::string& host)
{
    // A name without dots, such as "intranet", is local; the colon test keeps IPv6 addresses such
    // as "::1" out.
    return !host.empty() && host.find('.') == std::string::npos && host.find(':') == std::string::npos;
}

// "10.0.0.0/8", "fd00::/8": whether the host is an address in that range.
bool RangeMatches(const std::string& entry, const std::string& host)
{
    const std::size_t slash = entry.find('/');
    const std::string network = entry.substr(0, slash);
    const std::string bits = entry.substr(slash + 1);
    if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // The network's notation sets the family. A host of the other family, or a host name, fails
    // inet_pton and does not match; names are not resolved.
    const int family = network.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    unsigned char net[16] = {}, address[16] = {};
    if (::inet_pton(family, network.c_str(), net) != 1 || ::inet_pton(family, host.c_str(), address) != 1)
        return false;
    const int length = std::atoi(bits.c_str());
    const int total = family == AF_INET6 ? 128 : 32;
    if (length > total)
        return false;
    for (int bit = 0; bit < length; ++bit) {
        const unsigned char mask = static_cast<unsigned char>(0x80 >> (bit % 8));
        if ((net[bit / 8] & mask) != (address[bit / 8] & mask))
            return false;
    }
    return true;
}

// One exclusion entry (lower case) against the host (lower case, no brackets) and port.
bool EntryMatches(const std::string& entry, const std::string& host, int port)
{
    // A slash makes the entry a range and nothing else; one that is malformed matches no host.
    if (entry.find('/') != std::string::npos)
        return RangeMatches(entry, host);
    std::string hostPattern = entry;
    std::string portPattern;
    if (!entry.empty() && entry.front() == '[') {
        const std::size_t close = entry.find(']');
        if (close == std::string::npos)
            return false;
        hostPattern = entry.substr(1, close - 1);
        if (close + 1 < entry.size() && entry[close + 1] == ':')
            portPattern = entry.substr(close + 2);
    } else if (const std::size_t colon = entry.find(':');
               colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos) {
        // One colon splits off a port, as in "*.example.com:8080". Several mean an IPv6 address
        // without brackets, which is matched whole.
        hostPattern = entry.substr(0, colon);
        portPattern = entry.substr(colon + 1);
    }
    // The port is compared as text, so "80*" covers both 80 and 8080. Without a port pattern the
    // entry holds for every port.
    if (!portPattern.empty() && !GlobMatches(portPattern, std::to_string(port)))
        return false;
    return GlobMatches(hostPattern, host);
}

// ---- Memory of proxies that could not be reached ----

struct FailureMemory {
    std::mutex lock;
    // Keyed by VnProxyEntry::Text(), so the same host and port under another proxy kind is
    // remembered separately. The steady clock keeps the periods right when the system time is
    // changed.
    std::map<std::string, std::chrono::steady_clock::time_point> passedOverUntil;
};

// Initialisation of a local static happens once even with concurrent first calls, and without a
// destructor threads still running at exit can go on using it.
FailureMemory& Failures()
{
    // Lives as long as the process.
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): leaked on purpose
    static FailureMemory* memory = new FailureMemory;
    return *memory;
}

// A non-negative number from the server's environment, or the default.
long NumberFromEnvironment(const char* name, long fallback)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return fallback;
    // Negative values become 0, and so does text that does not start with a number. For the retry
    // period, 0 switches the failure memory off.
    return std::max(0L, std::strtol(value, nullptr, 10));
}

std::chrono::seconds RetryPeriod()
{
    // Read once, at the first use; later changes to the environment have no effect on the running
    // process.
    static const std::chrono::seconds period(NumberFromEnvironment("VN_PROXY_RETRY_SECONDS", 300));
    return period;
}

}  // namespace

std::string VnProxyEntry::HostPort() const
{
    if (IsDirect())
        return {};
    return VnHostPort(host, port);
}

std::string VnProxyEntry::CurlProxy() const
{
    switch (kind) {
    case VnProxyKind::Http: return "http://" + HostPort();
    case VnProxyKind::Https: return "https://" + HostPort();
    case VnProxyKind::Socks4: return "socks4://" + HostPort();
    // In libcurl the "h" makes the proxy resolve the target's name. List entries written as socks5
    // and as socks5h both end up here.
    case VnProxyKind::Socks5: return "socks5h://" + HostPort();
    default: return {};
    }
}

std::string VnProxyEntry::Text() const
{
    switch (kind) {
    case VnProxyKind::Http: return "PROXY " + HostPort();
    case VnProxyKind::Https: return "HTTPS " + HostPort();
    case VnProxyKind::Socks4: return "SOCKS4 " + HostPort();
    case VnProxyKind::Socks5: return "SOCKS5 " + HostPort();
    default: return "DIRECT";
    }
}

std::vector<VnProxyEntry> VnParseProxyList(const std::string& text, bool secure, std::size_t* ignored)
{
    std::vector<VnProxyEntry> entries;
    std::size_t left = 0;
    // A single "=" anywhere switches the whole text to the per-scheme form.
    if (text.find('=') != std::string::npos) {
        entries = ParsePerSchemeList(text, secure);
    } else {
        // Piece by piece: a script may answer megabytes, of which only the head is used.
        for (std::size_t start = 0; start < text.size();) {
            // For the last piece find gives npos, which min reduces to the text's end; start then
            // moves past the end and the loop stops.
            const std::size_t end = std::min(text.find(';', start), text.size());
            const std::string piece = VnTrim(std::string_view(text).substr(start, end - start));
            start = end + 1;
            if (piece.empty())
                continue;
            // Only usable entries fill the list. Once it is full, each further non-blank piece is
            // counted without being parsed, so the count can include malformed ones.
            if (entries.size() == kVnMaxProxyListEntries) {
                ++left;
            } else if (std::optional<VnProxyEntry> entry = ParseEntry(piece, true)) {
                entries.push_back(std::move(*entry));
            }
        }
    }
    if (ignored != nullptr)
        *ignored = left;
    // Callers get at least one entry, so they need no case for an empty list.
    if (entries.empty())
        entries.emplace_back();
    return entries;
}

bool VnAnswerNamesProxy(const std::string& answer)
{
    for (const std::string& piece : Split(answer, ";")) {
        // Bare addresses are refused here, because a stray word such as "none" would otherwise
        // count as a proxy on port 80.
        const std::optional<VnProxyEntry> entry = ParseEntry(VnTrim(piece), false);
        if (entry && !entry->IsDirect())
            return true;
    }
    return false;
}

bool VnBypassesProxy(const std::string& host, int port, const std::string& exclude, bool noLocal)
{
    // Brought to lower case without brackets, as EntryMatches() expects; the exclusion text is
    // lowered below for the same reason.
    const std::string target = VnBareHost(Lower(host));
    const bool local = IsLocalName(target);
    if (noLocal && local)
        return true;
    for (const std::string& entry : Split(Lower(exclude), "; ,\t\r\n")) {
        // "<local>" in the list has the same effect as noLocal. A name without dots can also match
        // an ordinary pattern.
        if (entry == "<local>") {
            if (local)
                return true;
        } else if (EntryMatches(entry, target, port)) {
            return true;
        }
    }
    return false;
}

std::vector<VnProxyEntry> VnProxyRoute(const std::string& proxyText, const std::string& exclude, bool noLocal,
                                       const std::string& host, int port, bool secure)
{
    if (VnTrim(proxyText).empty() || VnBypassesProxy(host, port, exclude, noLocal))
        return {VnProxyEntry {}};
    std::size_t ignored = 0;
    std::vector<VnProxyEntry> entries = VnParseProxyList(proxyText, secure, &ignored);
    if (ignored > 0) {
        const std::string message = "Proxy list too long: the first " + std::to_string(kVnMaxProxyListEntries) +
                                    " entries are used, " + std::to_string(ignored) + " more are ignored.";
        LogMessage(VN_LOG_ERROR, "VnProxyRoute", message.c_str());
    }
    // Both groups keep their order and nothing is dropped: with a failed, "a; b; DIRECT" is tried
    // as b, direct, a. If all the proxies have failed and there is no direct entry, the list stays
    // as it was.
    std::stable_partition(entries.begin(), entries.end(),
                          [](const VnProxyEntry& entry) { return entry.IsDirect() || !VnIsProxyPassedOver(entry); });
    return entries;
}

void VnRememberProxyFailure(const VnProxyEntry& entry)
{
    if (entry.IsDirect() || RetryPeriod().count() == 0)
        return;
    FailureMemory& memory = Failures();
    std::lock_guard guard(memory.lock);
    // A new failure overwrites the old time and starts the period again. With the default, the
    // entry is passed over for 300 seconds from now.
    memory.passedOverUntil[entry.Text()] = std::chrono::steady_clock::now() + RetryPeriod();
}

bool VnIsProxyPassedOver(const VnProxyEntry& entry)
{
    FailureMemory& memory = Failures();
    std::lock_guard guard(memory.lock);
    const auto found = memory.passedOverUntil.find(entry.Text());
    if (found == memory.passedOverUntil.end())
        return false;
    if (found->second > std::chrono::steady_clock::now())
        return true;
    // An expired record is removed when its proxy is next looked up, under the same lock as the
    // search, so the iterator is still valid.
    memory.passedOverUntil.erase(found);
    return false;
}

long VnListedProxyConnectTimeoutMs()
{
    static const long bound = NumberFromEnvironment("VN_PROXY_CONNECT_TIMEOUT_MS", 30000);
    return bound;
}

long VnRemainingWalkMs(std::chrono::steady_clock::time_point walkStart, long boundMs)
{
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - walkStart);
    // Does not go below zero: with a bound of 30000 and 31000 ms spent, the result is 0.
    return std::max(0L, boundMs - static_cast<long>(spent.count()));
}
