// A web session of the server: creates requests, local proxies and tunnels.
#pragma once

#include "client/VnClientObject.h"
#include "client/VnWebRequestClient.h"
#include "client/VnWebProxyClient.h"
#include "client/VnWebTunnelClient.h"

// Declares no fields of its own, so its const members change only the caller's output objects.
class CVnWebSessionClient : public CVnClientObject {
public:
    CVnWebSessionClient() = default;
    // The shared pointer is taken by value and moved on, which saves a change of the reference
    // count.
    explicit CVnWebSessionClient(std::shared_ptr<Remote> remote) : CVnClientObject(std::move(remote)) {}

    HRESULT get_ProcessHandle(std::uint32_t& handle) const;
    HRESULT get_WindowHandle(std::uint32_t& handle) const;
    // Both inputs are strings, so swapping url and method still compiles.
    HRESULT CreateWebRequest(const std::string& url, const std::string& method, CVnWebRequestClient& request) const;
    HRESULT CreateProxy(CVnWebProxyClient& proxy) const;
    HRESULT CreateTunnel(const std::string& remoteHost, std::int32_t remotePort, CVnWebTunnelClient& tunnel) const;
};
