// A raw TCP path from a port on 127.0.0.1 to one remote host and port, through the configured
// proxy's "CONNECT" when there is one.
#pragma once

#include "server/idl/VnInterfaces.h"
#include "server/localproxy/VnTunnelEndpoint.h"
#include "server/settings/VnConfigData.h"

#include <functional>
#include <memory>
#include <string>

class CVnWebTunnel : public IVnWebTunnel {
public:
    // Finds the proxy for a remote host name: a status (negative: the tunnel does not start), the
    // proxy text (empty: direct) and the bypass text.
    using ProxyLookup = std::function<HRESULT(const CConfigData& settings, const std::string& host, std::string& proxy,
                                              std::string& bypass)>;
    static void SetProxyLookup(ProxyLookup lookup);

    // None when no local listener can be had.
    static std::shared_ptr<CVnWebTunnel> Create();
    ~CVnWebTunnel() override;
    CVnWebTunnel(const CVnWebTunnel&) = delete;
    CVnWebTunnel& operator=(const CVnWebTunnel&) = delete;

    HRESULT Start(const std::string& remoteHost, std::int32_t remotePort, const CConfigData& settings, OLE_HANDLE window);

    HRESULT get_LocalHost(std::string& host) override;
    HRESULT get_LocalPort(std::int32_t& port) override;
    HRESULT get_remoteHost(std::string& host) override;
    HRESULT get_remotePort(std::int32_t& port) override;

private:
    CVnWebTunnel();

    CConfigData m_configuration;
    OLE_HANDLE m_window = 0;
    std::unique_ptr<CVnTunnelEndpoint> m_endpoint;
    bool m_registered = false;
};
