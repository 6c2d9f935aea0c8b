/*
 * Reads both ends of a tunnel over D-Bus: the loopback endpoint and the remote one it is relayed
 * to. Host and port are separate calls, so learning one end takes two.
 */
#include "client/VnWebTunnelClient.h"

#include "platform/VnDBusProtocol.h"

#include <gio/gio.h>

HRESULT CVnWebTunnelClient::get_LocalHost(std::string& host) const
{
    return CallResult(VN_IFACE_WEB_TUNNEL, "get_LocalHost", nullptr, host);
}

HRESULT CVnWebTunnelClient::get_LocalPort(std::int32_t& port) const
{
    return CallResult(VN_IFACE_WEB_TUNNEL, "get_LocalPort", nullptr, port);
}

HRESULT CVnWebTunnelClient::get_remoteHost(std::string& host) const
{
    return CallResult(VN_IFACE_WEB_TUNNEL, "get_remoteHost", nullptr, host);
}

HRESULT CVnWebTunnelClient::get_remotePort(std::int32_t& port) const
{
    return CallResult(VN_IFACE_WEB_TUNNEL, "get_remotePort", nullptr, port);
}

