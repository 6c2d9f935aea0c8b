/*
 * Forwards both questions about a web proxy to its D-Bus interface, without arguments, and returns
 * the call's HRESULT.
 */
#include "client/VnWebProxyClient.h"

#include "platform/VnDBusProtocol.h"

#include <gio/gio.h>

HRESULT CVnWebProxyClient::get_LocalHost(std::string& host) const
{
    return CallResult(VN_IFACE_WEB_PROXY, "get_LocalHost", nullptr, host);
}

HRESULT CVnWebProxyClient::get_LocalPort(std::int32_t& port) const
{
    return CallResult(VN_IFACE_WEB_PROXY, "get_LocalPort", nullptr, port);
}

