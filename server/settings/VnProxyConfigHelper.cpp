/*
 * Turns a session's proxy mode into proxy and bypass text. GetProxyAddress() answers the none and
 * manual modes from the settings; the other two load a script engine library, give it a script,
 * run that against the URL and its host, and reduce the answer with GetProxyFromString(). An
 * engine object serves one resolution and must go through Load(), Initialize() and GetProxyInfo()
 * in that order. While it runs, the script can call back into the static resolver functions
 * defined here. Resolutions share only the engine library's name, which a mutex guards.
 */
#include "server/settings/VnProxyConfigHelper.h"

#include "platform/VnCurlOwners.h"
#include "platform/VnHostText.h"
#include "platform/VnLog.h"
#include "platform/VnText.h"
#include "platform/VnTransferErrorNumbers.h"
#include "server/settings/VnAutoProxyHelper.h"
#include "server/settings/VnModule.h"
#include "server/settings/VnProxyList.h"
#include "server/settings/jsproxy/VnJsProxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

constexpr const char* kEngineMissing =
    "InternetInitializeAutoProxyDll or InternetDeInitializeAutoProxyDll or InternetGetProxyInfo "
    "initialization failed.";
constexpr std::size_t kScriptUrlChars = 2084;

constexpr std::uint32_t kErrorNotEnoughMemory = VnTransferError::kNotEnoughMemory;
constexpr std::uint32_t kErrorInsufficientBuffer = VnTransferError::kInsufficientBuffer;
constexpr std::uint32_t kErrorInternal = VnTransferError::kInternalError;
constexpr std::uint32_t kErrorNameNotResolved = VnTransferError::kNameNotResolved;

std::mutex g_engineNameMutex;
std::string g_engineName = VN_JSPROXY_LIBRARY;

// What a proxy script writes with alert() or console.log(), for administrators debugging it.
void LogScriptText(const char* text, std::uint32_t length)
{
    // The text comes with a length, so the copy supplies the terminator that the log call needs.
    LogMessage(VN_LOG_INFO, "FindProxyForURL", std::string(text, length).c_str());
}

const VnAutoProxyHelperFunctionsV1 kHostHelpers = {
    {
        CVnProxyConfigHelper::IsResolvable,
        CVnProxyConfigHelper::GetIPAddress,
        CVnProxyConfigHelper::ResolveHostName,
        CVnProxyConfigHelper::IsInNet,
    },
    LogScriptText,
};

// One use of the script engine library: loaded for one resolution, with its own engine state,
// released (state and library) when the resolution ends.
class CVnScriptEngine {
public:
    explicit CVnScriptEngine(const char* method) : m_method(method) {}
    // The body runs before the members are destroyed, so m_deInitialize is still usable when the
    // engine state is released. This covers the early returns after a successful Initialize().
    ~CVnScriptEngine() { DeInitialize(); }
    CVnScriptEngine(const CVnScriptEngine&) = delete;
    CVnScriptEngine& operator=(const CVnScriptEngine&) = delete;

    bool Load()
    {
        auto module = std::make_shared<TModule>(CVnProxyConfigHelper::EngineLibraryName());
        // A single & runs all three lookups whatever the earlier ones gave; && would stop at the
        // first failure.
        const bool resolved = m_initialize.Resolve(module) & m_deInitialize.Resolve(module) &
                              m_getProxyInfo.Resolve(module);
        if (!resolved)
            LogMessage(VN_LOG_ERROR, m_method, kEngineMissing);
        return resolved;
    }

    bool Initialize(const std::string& scriptFile)
    {
        // kHostHelpers has static storage, so the pointer stays valid for as long as the engine
        // state exists.
        return m_initialize(VN_JSPROXY_VERSION_LOG, scriptFile.c_str(), nullptr, &kHostHelpers.base, nullptr,
                            &m_context) != 0;
    }

    bool GetProxyInfo(const std::string& url, const std::string& host, std::string& answer)
    {
        const char* text = nullptr;
        std::uint32_t length = 0;
        // A call that succeeds but leaves no text counts as a failure, because there is nothing to
        // copy.
        if (!m_getProxyInfo(m_context, url.c_str(), static_cast<std::uint32_t>(url.size()), host.c_str(),
                            static_cast<std::uint32_t>(host.size()), &text, &length) ||
            !text)
            return false;
        // Copied at once, so nothing here points at the engine's text after DeInitialize().
        answer.assign(text, length);
        return true;
    }

    void DeInitialize()
    {
        // A null context means never initialised or already released, so Evaluate() can release
        // early and the destructor can call this again.
        if (!m_context)
            return;
        if (!m_deInitialize(m_context, nullptr, 0u))
            LogMessage(VN_LOG_ERROR, m_method, "InternetDeInitializeAutoProxyDll failed.");
        // Cleared even when the release failed, so it is not tried a second time.
        m_context = nullptr;
    }

    const char* Method() const { return m_method; }

private:
    const char* m_method;
    VnJsProxyContext* m_context = nullptr;
    TModuleFunction<VnInternetInitializeAutoProxyDll> m_initialize {"InternetInitializeAutoProxyDll"};
    TModuleFunction<VnInternetDeInitializeAutoProxyDll> m_deInitialize {"InternetDeInitializeAutoProxyDll"};
    TModuleFunction<VnInternetGetProxyInfo> m_getProxyInfo {"InternetGetProxyInfo"};
};

// Evaluates the initialised script for the url; releases the engine state in every case.
HRESULT Evaluate(CVnScriptEngine& engine, const std::string& url, std::string& proxy)
{
    std::string host;
    // The script receives the host as a separate argument. A URL that cannot be split ends the
    // resolution before the script runs.
    const HRESULT hostStatus = CVnProxyConfigHelper::GetHostByUrl(url, host);
    if (hostStatus != S_OK) {
        LogMessage(VN_LOG_ERROR, engine.Method(), "GetHostByUrl failed.");
        engine.DeInitialize();
        return hostStatus;
    }
    std::string answer;
    if (!engine.GetProxyInfo(url, host, answer)) {
        LogMessage(VN_LOG_ERROR, engine.Method(), "InternetGetProxyInfo failed.");
        engine.DeInitialize();
        // A script that fails to run means a direct connection: status S_OK with an empty proxy.
        // An unusable answer is different and returns GetProxyFromString()'s status.
        proxy.clear();
        return S_OK;
    }
    const HRESULT status = CVnProxyConfigHelper::GetProxyFromString(answer, proxy);
    if (status != S_OK)
        LogMessage(VN_LOG_ERROR, engine.Method(), "GetProxyFromString error.");
    engine.DeInitialize();
    return status;
}

// Downloads a script into a fresh temporary file and initialises the engine with it. The file
// is gone when this returns, whether the engine took the script or not.
HRESULT InitializeFromDownload(CVnScriptEngine& engine, const std::string& url, bool direct)
{
    // Must stay in scope until Initialize() has returned, because the engine is given the path and
    // not the script text.
    CVnTempFile script;
    if (!script.IsValid()) {
        LogMessage(VN_LOG_ERROR_CODE, engine.Method(), "GetTempFileName failed.", errno);
        return VN_E_SCRIPT_DOWNLOAD;
    }
    if (CVnAutoProxyHelper::URLDownloadToFileEx(url, script.Path(), direct) != S_OK) {
        LogMessage(VN_LOG_ERROR, engine.Method(), "URLDownloadToFile failed.");
        return VN_E_SCRIPT_DOWNLOAD;
    }
    if (!engine.Initialize(script.Path())) {
        LogMessage(VN_LOG_ERROR, engine.Method(), "InternetInitializeAutoProxyDll failed.");
        return VN_E_SCRIPT_REJECTED;
    }
    return S_OK;
}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// One part of a parsed URL; "" when absent.
std::string UrlPart(CURLU* handle, CURLUPart part, unsigned flags = 0)
{
    return VnUrlPart(handle, part, flags).value_or(std::string());
}

int SchemeNumber(const std::string& scheme)
{
    if (scheme == "http")
        return VnSchemeHttp;
    if (scheme == "https")
        return VnSchemeHttps;
    return 0;
}

}  // namespace

HRESULT CVnProxyConfigHelper::GetProxyAddress(const CConfigData& config, const std::string& url,
                                              std::string& proxy, std::string& bypass)
{
    constexpr const char* kMethod = "CVnProxyConfigHelper::GetProxyAddress";
    switch (config.m_ProxyMode) {
    case ProxyNone:
        proxy.clear();
        bypass.clear();
        // S_FALSE tells the caller to leave the connection as it is, while S_OK would apply the
        // proxy text.
        return S_FALSE;
    case ProxyManual:
        proxy = VnHostPort(config.m_ProxyAddress, config.m_ProxyPort);  // "::1" and "[::1]" alike
        bypass = config.m_ProxyExclude;
        return S_OK;
    case ProxyAuto:
    case ProxyScript: {
        bypass.clear();
        const bool automatic = config.m_ProxyMode == ProxyAuto;
        const HRESULT status = automatic ? GetProxyAuto(url, proxy) : GetProxyJS(config, url, proxy);
        // Any other status ends as an empty proxy and S_FALSE. That includes the S_FALSE of a
        // script that answers only "DIRECT".
        if (status == S_OK)
            return S_OK;
        LogMessage(VN_LOG_ERROR_HEX, kMethod, automatic ? "GetProxyAuto failed." : "GetProxyJS failed.",
                   static_cast<unsigned>(status));
        proxy.clear();
        return S_FALSE;
    }
    default:
        // An unknown mode leaves both output strings as the caller passed them.
        return S_FALSE;
    }
}

HRESULT CVnProxyConfigHelper::GetProxyAuto(const std::string& url, std::string& proxy)
{
    CVnScriptEngine engine("CVnProxyConfigHelper::GetProxyAuto");
    // Loaded before the search for a script, so a missing library ends the call without any
    // network traffic.
    if (!engine.Load())
        return VN_E_LIBRARY_MISSING;
    std::string scriptUrl;
    // A location of 2083 characters still passes; one of 2084 or more is treated as not found.
    if (!CVnAutoProxyHelper::DetectAutoProxyUrl(scriptUrl) || scriptUrl.size() >= kScriptUrlChars) {
        LogMessage(VN_LOG_ERROR, engine.Method(), "WPAD Location is not found.");
        return VN_E_NO_SCRIPT_LOCATION;
    }
    if (const HRESULT status = InitializeFromDownload(engine, scriptUrl, false); status != S_OK)
        return status;
    return Evaluate(engine, url, proxy);
}

HRESULT CVnProxyConfigHelper::GetProxyJS(const CConfigData& config, const std::string& url, std::string& proxy)
{
    CVnScriptEngine engine("CVnProxyConfigHelper::GetProxyJS");
    if (!engine.Load())
        return VN_E_LIBRARY_MISSING;
    std::string script = config.m_ProxyScript;
    if (Contains(script, "http://") || Contains(script, "https://")) {
        if (const HRESULT status = InitializeFromDownload(engine, script, true); status != S_OK)
            return status;
    } else {
        if (const auto scheme = script.find("file://"); scheme != std::string::npos)
            script.erase(scheme, 7);
        if (!engine.Initialize(script)) {
            LogMessage(VN_LOG_ERROR, engine.Method(), "InternetInitializeAutoProxyDll failed.");
            return VN_E_SCRIPT_REJECTED;
        }
    }
    return Evaluate(engine, url, proxy);
}

HRESULT CVnProxyConfigHelper::GetProxyFromString(const std::string& answer, std::string& proxy)
{
    proxy = answer;
    // Only the first "PROXY " is cut out and the rest of the list is kept: "PROXY a:8080; DIRECT"
    // becomes "a:8080; DIRECT". The list parser reads a bare address as an HTTP proxy, so the
    // meaning stays the same.
    if (const auto found = proxy.find("PROXY "); found != std::string::npos) {
        proxy.erase(found, 6);
        proxy = VnTrim(proxy);
        return S_OK;
    }
    // An answer that names its proxies with other keywords only ("SOCKS5 s:1080; DIRECT") is
    // kept whole: the list is read again where connections are made.
    if (VnAnswerNamesProxy(answer)) {
        proxy = VnTrim(answer);
        return S_OK;
    }
    proxy.clear();
    // The proxy is empty in both cases; the status tells a deliberate "DIRECT" from an answer that
    // names nothing usable, such as an empty one.
    return Contains(answer, "DIRECT") ? S_FALSE : VN_E_SCRIPT_ANSWER;
}

HRESULT CVnProxyConfigHelper::GetHostByUrl(const std::string& text, std::string& host)
{
    const std::string url = Contains(text, "http://") || Contains(text, "https://") ? text : "http://" + text;
    std::string path;
    int port = 0;
    int scheme = 0;
    return GetUrlParts(url, host, path, port, scheme);
}

HRESULT CVnProxyConfigHelper::GetUrlParts(const std::string& url, std::string& host, std::string& path, int& port,
                                          int& scheme)
{
    // Set first, so that after a URL that cannot be parsed host holds the whole input and path is
    // empty; port and scheme are then untouched.
    host = url;
    path.clear();
    const VnCurlUrlPtr handle(curl_url());
    const CURLUcode rc = handle ? curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME)
                                : CURLUE_OUT_OF_MEMORY;
    if (rc != CURLUE_OK) {
        LogMessage(VN_LOG_ERROR_CODE, "CVnProxyConfigHelper::GetUrlParts", "InternetCrackUrl failed.",
                   static_cast<int>(rc));
        return VN_E_BAD_URL;
    }
    scheme = SchemeNumber(UrlPart(handle.get(), CURLUPART_SCHEME));
    if (scheme == 0)
        return VN_E_BAD_URL;
    if (std::string cracked = UrlPart(handle.get(), CURLUPART_HOST); !cracked.empty())
        host = VnBareHost(cracked);  // what connects, compares and goes to a script: "::1", not "[::1]"
    port = std::atoi(UrlPart(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str());
    path = UrlPart(handle.get(), CURLUPART_PATH);
    if (std::string query = UrlPart(handle.get(), CURLUPART_QUERY); !query.empty())
        path += "?" + query;
    if (std::string fragment = UrlPart(handle.get(), CURLUPART_FRAGMENT); !fragment.empty())
        path += "#" + fragment;
    return S_OK;
}

int CVnProxyConfigHelper::IsResolvable(const char* host)
{
    char buffer[254];
    std::uint32_t size = sizeof buffer;
    // True for a numeric address or a name with an IPv4 address; a name that has only IPv6
    // addresses gives 0.
    return ResolveHostName(host, buffer, &size) == 0;
}

std::uint32_t CVnProxyConfigHelper::GetIPAddress(char* buffer, std::uint32_t* size)
{
    // Zero-filled and passed one byte short, so the name stays terminated even if gethostname cuts
    // it off.
    char name[254] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return kErrorInternal;
    // The result is what the resolver says for the machine's own name, which may be a loopback
    // address.
    return ResolveHostName(name, buffer, size);
}

std::uint32_t CVnProxyConfigHelper::ResolveHostName(const char* host, char* buffer, std::uint32_t* size)
{
    if (!host || !size)
        return kErrorNameNotResolved;
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // The first pass accepts only numeric addresses and so sends no DNS query.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host, nullptr, &hints, &found);
    if (rc == 0) {
        ::freeaddrinfo(found);
        const std::size_t needed = std::strlen(host) + 1;
        if (buffer && *size >= needed) {
            std::memcpy(buffer, host, needed);
            return 0;
        }
        *size = static_cast<std::uint32_t>(needed);
        return kErrorInsufficientBuffer;
    }
    // From the numeric pass this means "not a numeric address", the one outcome that calls for a
    // real lookup. Other errors are reported as they are.
    if (rc == EAI_NONAME) {
        hints.ai_flags = 0;
        rc = ::getaddrinfo(host, nullptr, &hints, &found);
    }
    if (rc != 0)
        return rc == EAI_MEMORY ? kErrorNotEnoughMemory : kErrorNameNotResolved;
    std::uint32_t result = kErrorNameNotResolved;
    // The first IPv4 entry decides and ends the loop; IPv6 entries before it are skipped.
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET)
            continue;
        if (buffer && ::getnameinfo(entry->ai_addr, entry->ai_addrlen, buffer, *size, nullptr, 0, NI_NUMERICHOST) == 0)
            result = 0;
        break;
    }
    ::freeaddrinfo(found);
    return result;
}

int CVnProxyConfigHelper::IsInNet(const char* address, const char* network, const char* mask)
{
    if (!address || !network || !mask)
        return 0;
    // Both sides masked, as browsers compare: a pattern with host bits set still names its network.
    // inet_pton takes only dotted quads, and 255.255.255.255 is one of them.
    in_addr host{};
    in_addr net{};
    in_addr bits{};
    return ::inet_pton(AF_INET, address, &host) == 1 && ::inet_pton(AF_INET, network, &net) == 1 &&
           ::inet_pton(AF_INET, mask, &bits) == 1 && (host.s_addr & bits.s_addr) == (net.s_addr & bits.s_addr);
}

void CVnProxyConfigHelper::SetEngineLibraryName(const std::string& name)
{
    std::lock_guard lock(g_engineNameMutex);
    g_engineName = name;
}

std::string CVnProxyConfigHelper::EngineLibraryName()
{
    // Returns a copy made under the lock, so a later SetEngineLibraryName() cannot change the
    // string in use; a new name takes effect at the next Load().
    std::lock_guard lock(g_engineNameMutex);
    return g_engineName;
}
