/*
 * Downloads proxy scripts with libcurl and works out where the network offers one. Discovery asks
 * NetworkManager over D-Bus for a DHCP option first and falls back to DNS names built from the
 * host's domain. URLDownloadToFileEx then either writes a script straight to the caller's file, or
 * fills the shared file once and copies from it; g_scriptDownloaded and that file are used
 * together under g_sharedScriptMutex. CVnTempFile gives a caller a file of its own to download
 * into.
 */
#include "server/settings/VnAutoProxyHelper.h"

#include "platform/VnCurlOwners.h"
#include "platform/VnGLibOwners.h"
#include "platform/VnLog.h"
#include "platform/VnText.h"
#include "server/settings/jsproxy/VnJsProxy.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <libpsl.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace {

constexpr const char* kMethod = "CVnAutoProxyHelper::URLDownloadToFileEx";
constexpr long kConnectTimeoutSeconds = 10;
constexpr long kTransferTimeoutSeconds = 30;
constexpr int kBusTimeoutMs = 2000;

// The once-per-process discovery download and the shared script file it fills: every access
// to either runs under this lock, so concurrent resolutions never see a half-written file.
std::mutex g_sharedScriptMutex;
bool g_scriptDownloaded = false;

struct Body {
    std::string bytes;
    bool tooLarge = false;
};

size_t CollectBody(char* data, size_t size, size_t count, void* userdata)
{
    auto& body = *static_cast<Body*>(userdata);
    const size_t bytes = size * count;
    // A body of exactly the maximum size still passes. Returning less than was offered makes
    // libcurl abort the transfer with a write error, and the flag lets FetchBody tell this case
    // from other failures.
    if (body.bytes.size() + bytes > VN_JSPROXY_MAX_SCRIPT_BYTES) {
        body.tooLarge = true;
        return 0;
    }
    body.bytes.append(data, bytes);
    return bytes;
}

// GET without any proxy and without dialling; only http and https, also on redirects.
HRESULT FetchBody(const std::string& url, std::string& bytes)
{
    const VnCurlPtr curl(curl_easy_init());
    if (!curl) {
        LogMessage(VN_LOG_ERROR_CODE, kMethod, "CComObject<CVnWebRequest>::CreateInstance(&pWebRequest) failed.",
                   E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    Body body;
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, kTransferTimeoutSeconds);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(handle);
    // Tested before rc, because the aborted transfer also leaves an error in rc and would be
    // logged as a failed request.
    if (body.tooLarge) {
        LogMessage(VN_LOG_ERROR, kMethod, "Proxy script larger than allowed.");
        return E_FAIL;
    }
    if (rc != CURLE_OK) {
        const HRESULT status = rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_CONNECT ||
                                       rc == CURLE_OPERATION_TIMEDOUT
                                   ? VN_E_CONNECTION_FAILED
                                   : E_FAIL;
        LogMessage(VN_LOG_ERROR_CODE, kMethod, "spWebRequest->Execute((IDispatch**)&spWebResult) failed.", status);
        return status;
    }
    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    // Judged on the final response after redirects. S_FALSE is not a FAILED() code, so callers
    // have to compare with S_OK; bytes stays untouched.
    if (code != 200) {
        LogMessage(VN_LOG_ERROR_CODE, kMethod, "Wrong response code.", static_cast<int>(code));
        return S_FALSE;
    }
    bytes = std::move(body.bytes);
    return S_OK;
}

// Creates or truncates the file (never through a symbolic link) and writes the bytes.
bool WriteWholeFile(const std::string& path, const std::string& bytes)
{
    // The mode applies when the file is created; an existing file keeps its permissions.
    // O_NOFOLLOW concerns the last path component, not the folders above it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    // write may accept fewer bytes than asked, so the loop goes on from where the last call
    // stopped.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    // close comes first in the condition, so the descriptor is released even after a short write,
    // and an error reported on closing counts as a failure.
    return ::close(fd) == 0 && done == bytes.size();
}

bool ReadWholeFile(const std::string& path, std::string& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    // For an empty file the insertion sets the fail bit of content, not of in, so the result is an
    // empty string and true.
    std::ostringstream content;
    content << in.rdbuf();
    bytes = content.str();
    return !in.bad();
}

// ---- Discovery -----------------------------------------------------------------------------------

// A property of a NetworkManager object; nullptr when the call fails.
VnGVariantPtr GetNmProperty(GDBusConnection* bus, const char* path, const char* interface, const char* name)
{
    const VnGVariantPtr reply(g_dbus_connection_call_sync(
        bus, "org.freedesktop.NetworkManager", path, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        kBusTimeoutMs, nullptr, nullptr));
    if (!reply)
        return nullptr;
    // The reply is a tuple with one variant in it. Child 0 is that variant, and unwrapping it
    // gives the property's value, whose type the callers check before they use it.
    return VnGVariantPtr(g_variant_get_variant(VnChildOf(reply.get(), 0).get()));
}

bool IsHttpUrl(const std::string& url) { return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0; }

// The "wpad" option of any active connection's DHCPv4 lease.
bool DetectFromDhcp(std::string& url)
{
    const VnGObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
    if (!bus)
        return false;
    VnGVariantPtr active = GetNmProperty(bus.get(), "/org/freedesktop/NetworkManager", "org.freedesktop.NetworkManager",
                                      "ActiveConnections");
    if (!active || !g_variant_is_of_type(active.get(), G_VARIANT_TYPE("ao")))
        return false;
    GVariantIter iter;
    g_variant_iter_init(&iter, active.get());
    const char* connection = nullptr;
    // "&o" lends a pointer into active instead of a copy: it must not be freed and is valid as
    // long as active lives.
    while (g_variant_iter_next(&iter, "&o", &connection)) {
        VnGVariantPtr config = GetNmProperty(bus.get(), connection, "org.freedesktop.NetworkManager.Connection.Active",
                                          "Dhcp4Config");
        // NetworkManager gives the path "/" for a connection that has no DHCPv4 configuration.
        if (!config || !g_variant_is_of_type(config.get(), G_VARIANT_TYPE_OBJECT_PATH) ||
            std::string(g_variant_get_string(config.get(), nullptr)) == "/")
            continue;
        VnGVariantPtr options = GetNmProperty(bus.get(), g_variant_get_string(config.get(), nullptr),
                                           "org.freedesktop.NetworkManager.DHCP4Config", "Options");
        if (!options || !g_variant_is_of_type(options.get(), G_VARIANT_TYPE_VARDICT))
            continue;
        const char* wpad = nullptr;
        // The lookup fails for a value that is not a string. wpad points into options, so it is
        // copied into url before options goes out of scope; a value that is no http or https URL
        // lets the search go on with the next connection.
        if (g_variant_lookup(options.get(), "wpad", "&s", &wpad) && wpad && IsHttpUrl(wpad)) {
            url = wpad;
            return true;
        }
    }
    return false;
}

// The host's DNS domain: from its canonical name, else from resolv.conf's domain or search line.
std::string HostDomain()
{
    // One byte more than gethostname is told about, so the name ends in a zero even if it was cut
    // off.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0) {
        addrinfo hints {};
        hints.ai_flags = AI_CANONNAME;
        addrinfo* found = nullptr;
        if (::getaddrinfo(name, nullptr, &hints, &found) == 0) {
            const std::string canonical = found->ai_canonname ? found->ai_canonname : "";
            ::freeaddrinfo(found);
            // "pc.example.org" gives "example.org". A canonical name without a dot, or with
            // nothing after its first dot, leads on to resolv.conf.
            if (const auto dot = canonical.find('.'); dot != std::string::npos && dot + 1 < canonical.size())
                return canonical.substr(dot + 1);
        }
    }
    std::ifstream resolv("/etc/resolv.conf");
    for (std::string line; std::getline(resolv, line);) {
        std::istringstream words(line);
        std::string key;
        std::string value;
        // The first matching line decides, and of a search line with several domains the first one
        // is taken.
        if (words >> key >> value && (key == "domain" || key == "search"))
            return value;
    }
    return {};
}

// Whether the name is a public suffix, ICANN's or a private one ("com", "co.uk", "github.io"), in
// the newest list on the system (Debian's publicsuffix package, else libpsl's built-in copy).
// Only listed suffixes count: "lan" or "internal", which no rule names, are not.
bool IsPublicSuffix(const std::string& name)
{
    // Loaded on the first call, under the lock that C++ puts round a static's initialisation, and
    // kept until the process ends.
    static const psl_ctx_t* const list = [] {
        const psl_ctx_t* latest = psl_latest(nullptr);
        return latest != nullptr ? latest : psl_builtin();
    }();
    // Without PSL_TYPE_NO_STAR_RULE the default rule "*" would make a suffix of every single label
    // that the list lacks. With no list at all, the stop at two labels in WpadCandidates still
    // holds.
    return list != nullptr && psl_is_public_suffix2(list, name.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0;
}

bool Resolves(const std::string& host)
{
    addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0)
        return false;
    ::freeaddrinfo(found);
    return true;
}

bool DetectFromDns(std::string& url)
{
    // Without a domain there are no candidates and the result is false. A name counts as soon as
    // it resolves; nothing is fetched here.
    for (const std::string& candidate : CVnAutoProxyHelper::WpadCandidates(HostDomain())) {
        if (Resolves(candidate)) {
            url = "http://" + candidate + "/wpad.dat";
            return true;
        }
    }
    return false;
}

}  // namespace

HRESULT CVnAutoProxyHelper::URLDownloadToFileEx(const std::string& url, const std::string& fileName, bool direct)
{
    if (direct) {
        std::string body;
        if (const HRESULT status = FetchBody(url, body); status != S_OK)
            return status;
        // An empty body returns S_OK without creating or changing fileName.
        return body.empty() || WriteWholeFile(fileName, body) ? S_OK : S_FALSE;
    }
    // Held during the download too: callers arriving meanwhile wait and then reuse the file. The
    // flag is set after a complete write, so a failed attempt is repeated by the next call.
    std::lock_guard lock(g_sharedScriptMutex);
    const std::string shared = GetTempFilePath();
    if (!g_scriptDownloaded) {
        std::string body;
        if (const HRESULT status = FetchBody(url, body); status != S_OK)
            return status;
        if (!body.empty() && WriteWholeFile(shared, body))
            g_scriptDownloaded = true;
    }
    if (!g_scriptDownloaded) {
        LogMessage(VN_LOG_ERROR, kMethod, "File was not downloaded.");
        return S_FALSE;
    }
    if (::strcasecmp(fileName.c_str(), shared.c_str()) != 0) {
        std::string script;
        if (!ReadWholeFile(shared, script) || !WriteWholeFile(fileName, script))
            return S_FALSE;
    }
    return S_OK;
}

bool CVnAutoProxyHelper::DetectAutoProxyUrl(std::string& url)
{
    return DetectFromDhcp(url) || DetectFromDns(url);
}

std::vector<std::string> CVnAutoProxyHelper::WpadCandidates(const std::string& domain)
{
    std::vector<std::string> candidates;
    std::string rest = VnFoldCase(domain);  // the suffix list is in lower case
    while (!rest.empty() && rest.back() == '.')
        rest.pop_back();
    if (rest.empty() || rest.front() == '.')
        return candidates;
    // Whoever registers a name under a public suffix ("wpad.co.uk", "wpad.github.io") would pick the
    // proxy of every user there: devolution stops at the registrable domain, and above two labels
    // for names the list does not know ("corp.internal" asks no "wpad.internal").
    for (bool first = true;; first = false) {
        if (IsPublicSuffix(rest) || (!first && rest.find('.') == std::string::npos))
            break;
        candidates.push_back("wpad." + rest);
        const auto dot = rest.find('.');
        if (dot == std::string::npos)
            break;
        rest.erase(0, dot + 1);
    }
    return candidates;
}

void CVnAutoProxyHelper::ResetScriptDownloadedForTesting()
{
    std::lock_guard lock(g_sharedScriptMutex);
    g_scriptDownloaded = false;
}

CVnTempFile::CVnTempFile()
{
    const char* folder = std::getenv("TMPDIR");
    // A relative TMPDIR is ignored, since the path would then depend on the working directory.
    std::string pattern = std::string(folder && folder[0] == '/' ? folder : "/tmp") + "/vnproxy.XXXXXX";
    // mkstemp replaces the X characters in pattern itself and creates the file under that name.
    // When it fails, m_path stays empty, which IsValid reports and the destructor takes as nothing
    // to remove.
    const int fd = ::mkstemp(pattern.data());
    if (fd >= 0) {
        ::close(fd);
        m_path = pattern;
    }
}

CVnTempFile::~CVnTempFile()
{
    if (!m_path.empty())
        ::unlink(m_path.c_str());
}
