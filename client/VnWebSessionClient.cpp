/*
 * Starts web work on the server: each Create member makes one D-Bus call and fills the client
 * object that the caller passes in. The handle getters ask anew on every call.
 */
#include "client/VnWebSessionClient.h"

#include "platform/VnDBusProtocol.h"

#include <gio/gio.h>

HRESULT CVnWebSessionClient::get_ProcessHandle(std::uint32_t& handle) const
{
    return CallResult(VN_IFACE_WEB_SESSION, "get_ProcessHandle", nullptr, handle);
}

HRESULT CVnWebSessionClient::get_WindowHandle(std::uint32_t& handle) const
{
    return CallResult(VN_IFACE_WEB_SESSION, "get_WindowHandle", nullptr, handle);
}

HRESULT CVnWebSessionClient::CreateWebRequest(const std::string& url, const std::string& method, CVnWebRequestClient& request) const
{
    return CallObjectAs(VN_IFACE_WEB_SESSION, "CreateWebRequest", g_variant_new("(@s@s)", VnTextToGVariant(url).get(), VnTextToGVariant(method).get()), request);
}

HRESULT CVnWebSessionClient::CreateProxy(CVnWebProxyClient& proxy) const
{
    return CallObjectAs(VN_IFACE_WEB_SESSION, "CreateProxy", nullptr, proxy, true);
}

// "(@si)" mixes a ready GVariant with a plain 32-bit integer: host "example.org" and port 443
// travel as ('example.org', 443).
HRESULT CVnWebSessionClient::CreateTunnel(const std::string& remoteHost, std::int32_t remotePort, CVnWebTunnelClient& tunnel) const
{
    return CallObjectAs(VN_IFACE_WEB_SESSION, "CreateTunnel", g_variant_new("(@si)", VnTextToGVariant(remoteHost).get(), remotePort), tunnel, true);
}

