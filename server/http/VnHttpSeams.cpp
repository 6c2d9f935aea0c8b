/*
 * Keeps four process-wide services (proxy lookup, credentials, dialogs, session connection) that
 * other code can swap, each with a plain built-in to fall back on. A getter creates the built-in
 * on first use if nothing was set, and a setter replaces what is there. One mutex guards the four
 * pointers, not the calls made on the services. Callers get a shared pointer of their own, so a
 * service that is replaced lives on until its last user lets go.
 */
#include "server/http/VnHttpSeams.h"

#include "platform/VnCurlOwners.h"
#include "platform/VnHostText.h"
#include "server/http/VnCurlTransfer.h"
#include "server/http/VnTransferErrors.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

namespace {

// Direct connection for every URL; URLs split with curl's parser.
class CVnDirectProxyResolver final : public IVnProxyResolver {
public:
    HRESULT GetProxyAddress(const std::string&, const CConfigData&, std::string& proxy, std::string& bypass) override
    {
        // Both outputs are cleared so that no proxy or bypass list left in the caller's strings is
        // taken for an answer.
        proxy.clear();
        bypass.clear();
        return S_OK;
    }

    HRESULT GetUrlParts(const std::string& url, VnUrlParts& parts) override
    {
        VnCurlGlobalInit();
        const VnCurlUrlPtr handle(curl_url());
        if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
            return VN_E_BAD_URL;
        // Reports whether the URL has the part and leaves out as it was when it has none, so a
        // missing part can be an error for one caller and normal for another.
        auto part = [&](CURLUPart which, unsigned flags, std::string& out) {
            std::optional<std::string> text = VnUrlPart(handle.get(), which, flags);
            if (text)
                out = std::move(*text);
            return text.has_value();
        };
        std::string port;
        if (!part(CURLUPART_SCHEME, 0, parts.scheme) || !part(CURLUPART_HOST, 0, parts.host) ||
            !part(CURLUPART_PORT, CURLU_DEFAULT_PORT, port) || !part(CURLUPART_PATH, 0, parts.path))
            return VN_E_BAD_URL;
        if (parts.scheme != "http" && parts.scheme != "https")
            return VN_E_BAD_URL;
        // A URL without a query is fine and keeps its path alone. curl returns the query without
        // its question mark, so that is put back.
        if (std::string query; part(CURLUPART_QUERY, 0, query))
            parts.path += "?" + query;
        parts.host = VnBareHost(parts.host);
        parts.port = std::atoi(port.c_str());
        return S_OK;
    }
};

// No remembered or stored credentials and no prompt: proxy challenges stay unanswered; the
// request's own server credentials are applied by the transfer itself.
class CVnNoCredentials final : public IVnCredentialProvider {
public:
    std::uint32_t GetProxyCredentials(const std::string&, CURL*, OLE_HANDLE, VnCredentialMode, std::string&,
                                      std::string&) override
    {
        // Returned without touching the two output strings, so the caller must go by the result
        // and not by their content.
        return VnTransferError::kCancelled;
    }
    std::uint32_t GetServerCredentials(std::string&, std::string&, CURL*, OLE_HANDLE, VnCredentialMode) override
    {
        // Success with both strings unchanged: what the caller passed in stays in force.
        return 0;
    }
};

// Until the dialogs module answers, every question counts as refused by the user.
class CVnNoDialogs final : public IVnDialogService {
public:
    std::uint32_t AskCertificateError(OLE_HANDLE, std::uint32_t, const VnServerCertificate&) override
    {
        return VnTransferError::kCancelled;
    }
};

// The session's own copy of the settings, always marked as using the system's connection; the
// import of the system's proxy and dial-up settings and the dialling belong to the settings
// subsystem, which replaces this.
class CVnPlainSessionConnection final : public IVnSessionConnection {
public:
    HRESULT PrepareConfigData(const CConfigData& source, CConfigData& target) override
    {
        target = source;
        // Must follow the assignment, which would otherwise overwrite the flag with the source's
        // value. The source itself is not changed.
        target.m_UseSystemConnection = true;
        return S_OK;
    }
    // There is nothing to dial here, so the connection counts as present.
    HRESULT EnsureConnection(const CConfigData&, OLE_HANDLE) override { return S_OK; }
};

std::mutex g_seamLock;
std::shared_ptr<IVnProxyResolver> g_resolver;
std::shared_ptr<IVnCredentialProvider> g_credentials;
std::shared_ptr<IVnDialogService> g_dialogs;
std::shared_ptr<IVnSessionConnection> g_connection;

// Creation happens under the lock, so threads that ask first at the same time share one built-in
// instead of making two. The pointer is returned by value, which keeps the service alive for the
// caller after a later Replace.
template <typename Interface, typename BuiltIn>
std::shared_ptr<Interface> Current(std::shared_ptr<Interface>& slot)
{
    std::lock_guard lock(g_seamLock);
    if (!slot)
        slot = std::make_shared<BuiltIn>();
    return slot;
}

// A null value empties the slot, and the next Current call puts a new built-in there. If the slot
// held the last reference, the old service is destroyed while g_seamLock is held, so its
// destructor must not call the getters or setters below.
template <typename Interface>
void Replace(std::shared_ptr<Interface>& slot, std::shared_ptr<Interface> value)
{
    std::lock_guard lock(g_seamLock);
    slot = std::move(value);
}

}  // namespace

// The built-in type is named here because the slot only tells the interface. Callers that ask anew
// for each use notice a replacement; a kept pointer goes on using the earlier service.
std::shared_ptr<IVnProxyResolver> VnProxyResolver() { return Current<IVnProxyResolver, CVnDirectProxyResolver>(g_resolver); }
void VnSetProxyResolver(std::shared_ptr<IVnProxyResolver> resolver) { Replace(g_resolver, std::move(resolver)); }
std::shared_ptr<IVnCredentialProvider> VnCredentialProvider()
{
    return Current<IVnCredentialProvider, CVnNoCredentials>(g_credentials);
}
void VnSetCredentialProvider(std::shared_ptr<IVnCredentialProvider> provider) { Replace(g_credentials, std::move(provider)); }
std::shared_ptr<IVnDialogService> VnDialogService() { return Current<IVnDialogService, CVnNoDialogs>(g_dialogs); }
void VnSetDialogService(std::shared_ptr<IVnDialogService> service) { Replace(g_dialogs, std::move(service)); }
std::shared_ptr<IVnSessionConnection> VnSessionConnection()
{
    return Current<IVnSessionConnection, CVnPlainSessionConnection>(g_connection);
}
void VnSetSessionConnection(std::shared_ptr<IVnSessionConnection> connection)
{
    Replace(g_connection, std::move(connection));
}
