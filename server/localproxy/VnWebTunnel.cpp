/*
 * Starts one local tunnel and reports on it. Create makes the object with its endpoint; Start then
 * finds the proxy for the remote host, connects the endpoint and registers it with the
 * process-wide tunnel manager. The getters read the endpoint's flags on every call, so their
 * answers follow its present state and not the outcome of Start. The proxy lookup is shared by all
 * tunnels under a lock, and takes part only in a Start that comes after SetProxyLookup.
 */
#include "server/localproxy/VnWebTunnel.h"

#include "platform/VnLog.h"
#include "server/localproxy/VnConduvaTunnelManager.h"

#include <mutex>

namespace {

std::mutex g_lookupLock;
CVnWebTunnel::ProxyLookup g_lookup;

// Without proxy resolution wired in: the manual proxy of the settings, else direct.
HRESULT ManualProxyOnly(const CConfigData& settings, const std::string&, std::string& proxy, std::string& bypass)
{
    // An empty proxy text means direct. In manual mode the address "gate" and port 3128 give
    // "gate:3128"; the bypass text is filled in whatever the mode.
    proxy.clear();
    bypass = settings.m_ProxyExclude;
    if (settings.m_ProxyMode == ProxyManual)
        proxy = settings.m_ProxyAddress + ":" + std::to_string(settings.m_ProxyPort);
    return S_OK;
}

}  // namespace

void CVnWebTunnel::SetProxyLookup(ProxyLookup lookup)
{
    std::lock_guard guard(g_lookupLock);
    g_lookup = std::move(lookup);
}

std::shared_ptr<CVnWebTunnel> CVnWebTunnel::Create()
{
    try {
        // The constructor is private and so out of reach of std::make_shared.
        return std::shared_ptr<CVnWebTunnel>(new CVnWebTunnel());
    } catch (const std::exception& failure) {
        LogMessage(VN_LOG_ERROR, "CVnWebTunnel::Create", failure.what());
        return nullptr;
    }
}

CVnWebTunnel::CVnWebTunnel() : m_endpoint(std::make_unique<CVnTunnelEndpoint>()) {}

CVnWebTunnel::~CVnWebTunnel()
{
    // The manager was given a plain pointer, so the endpoint has to leave it before m_endpoint is
    // destroyed.
    if (m_registered)
        CVnConduvaTunnelManager::GetInstance().RemoveEndpoint(m_endpoint.get());
    m_endpoint->Disconnect();
}

HRESULT CVnWebTunnel::Start(const std::string& remoteHost, std::int32_t remotePort, const CConfigData& settings,
                            OLE_HANDLE window)
{
    m_window = window;
    m_configuration = settings;
    m_endpoint->SetInteractive(settings.IsInteractive());

    VnTunnelConnectionRequest request;
    ProxyLookup lookup;
    {
        // The copy is called after the lock is released, so a slow lookup holds up neither
        // SetProxyLookup nor other tunnels.
        std::lock_guard guard(g_lookupLock);
        lookup = g_lookup ? g_lookup : ProxyLookup(ManualProxyOnly);
    }
    // A positive status (the proxy script said DIRECT) leaves the proxy text empty: direct.
    if (const HRESULT status = lookup(m_configuration, remoteHost, request.proxy, request.bypass); FAILED(status))
        return status;
    request.noLocal = m_configuration.m_ProxyNoLocal;
    request.remoteHost = remoteHost;
    request.remotePort = remotePort;
    request.window = window;

    if (const int result = m_endpoint->Connect(request); result != 0)
        LogMessage(VN_LOG_ERROR_CODE, "CVnWebTunnel::Start", "Connect failed. Start tunnel aborted.", result);
    // Started even without a remote connection: local clients are then closed at once (and a
    // later client makes the tunnel try the remote side again) instead of waiting in the backlog.
    if (const int started = CVnConduvaTunnelManager::GetInstance().AddEndpoint(m_endpoint.get()); started != 0)
        LogMessage(VN_LOG_ERROR_CODE, "CVnWebTunnel::Start", "Start failed. Start tunnel aborted.", started);
    else
        m_registered = true;
    return S_OK;
}

HRESULT CVnWebTunnel::get_LocalHost(std::string& host)
{
    host = (m_endpoint->GetFlags() & CVnTunnelEndpoint::Listening) ? "127.0.0.1" : "";
    return S_OK;
}

HRESULT CVnWebTunnel::get_LocalPort(std::int32_t& port)
{
    // Without a listener the port is -1 but the status is still S_OK, so callers have to look at
    // the value.
    port = (m_endpoint->GetFlags() & CVnTunnelEndpoint::Listening) ? m_endpoint->GetLocalPort() : -1;
    return S_OK;
}

HRESULT CVnWebTunnel::get_remoteHost(std::string& host)
{
    host = (m_endpoint->GetFlags() & CVnTunnelEndpoint::RemoteOpen) ? m_endpoint->GetRemoteHost() : "";
    return S_OK;
}

HRESULT CVnWebTunnel::get_remotePort(std::int32_t& port)
{
    port = (m_endpoint->GetFlags() & CVnTunnelEndpoint::RemoteOpen) ? m_endpoint->GetRemotePort() : -1;
    return S_OK;
}
