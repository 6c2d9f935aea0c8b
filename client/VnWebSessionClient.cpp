#include "client/VnWebSessionClient.h"

#include "server/platform/VnDBusProtocol.h"

#include <gio/gio.h>

HRESULT CVnWebSessionClient::get_ProcessHandle(std::uint32_t& handle) const
{
    return CallUInt32(VN_IFACE_WEB_SESSION, "get_ProcessHandle", nullptr, handle);
}

HRESULT CVnWebSessionClient::get_WindowHandle(std::uint32_t& handle) const
{
    return CallUInt32(VN_IFACE_WEB_SESSION, "get_WindowHandle", nullptr, handle);
}

HRESULT CVnWebSessionClient::CreateWebRequest(const std::string& url, const std::string& method, CVnWebRequestClient& request) const
{
    return CallObjectAs(VN_IFACE_WEB_SESSION, "CreateWebRequest", g_variant_new("(@s@s)", g_variant_new_take_string(g_utf8_make_valid(url.data(), static_cast<gssize>(url.size()))), g_variant_new_take_string(g_utf8_make_valid(method.data(), static_cast<gssize>(method.size())))), request);
}

HRESULT CVnWebSessionClient::CreateProxy(CVnWebProxyClient& proxy) const
{
    return CallObjectAs(VN_IFACE_WEB_SESSION, "CreateProxy", nullptr, proxy, true);
}

HRESULT CVnWebSessionClient::CreateTunnel(const std::string& remoteHost, std::int32_t remotePort, CVnWebTunnelClient& tunnel) const
{
    return CallObjectAs(VN_IFACE_WEB_SESSION, "CreateTunnel", g_variant_new("(@si)", g_variant_new_take_string(g_utf8_make_valid(remoteHost.data(), static_cast<gssize>(remoteHost.size()))), remotePort), tunnel, true);
}

