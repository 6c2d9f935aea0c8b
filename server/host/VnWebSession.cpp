/*
 * Keeps one client's settings and window handle and passes them to the requests, proxies and
 * tunnels it creates. SetParams has to run before the factory methods, which otherwise work with
 * default settings and a window handle of 0. Failures come back as HRESULTs.
 */
#include "server/host/VnWebSession.h"

#include "server/localproxy/VnWebProxy.h"
#include "server/localproxy/VnWebTunnel.h"

#include "platform/VnLog.h"
#include "server/http/VnHttpSeams.h"
#include "server/http/VnWebRequest.h"

#include <new>

HRESULT CVnWebSession::get_ProcessHandle(OLE_HANDLE& handle)
{
    handle = m_processHandle;
    return S_OK;
}

HRESULT CVnWebSession::get_WindowHandle(OLE_HANDLE& handle)
{
    handle = m_windowHandle;
    return S_OK;
}

HRESULT CVnWebSession::SetParams(OLE_HANDLE processHandle, OLE_HANDLE windowHandle, const CConfigData& accessSettings,
                                 std::int32_t sessionFlags)
{
    m_processHandle = processHandle;
    m_windowHandle = windowHandle;
    // The local pointer keeps the service alive across both calls.
    const std::shared_ptr<IVnSessionConnection> connection = VnSessionConnection();
    const HRESULT prepared = connection->PrepareConfigData(accessSettings, m_settings);
    // Set after PrepareConfigData, which fills m_settings and could overwrite the flags.
    m_settings.m_SessionFlags = sessionFlags;
    if (FAILED(prepared)) {
        LogMessage(VN_LOG_ERROR_CODE, "CVnWebSession::SetParams", "PrepareConfigData failed.", prepared);
        return prepared;
    }
    connection->EnsureConnection(m_settings, m_windowHandle);  // a failed dial fails later requests, not the session
    return prepared;
}

HRESULT CVnWebSession::CreateWebRequest(const std::string& url, const std::string& method,
                                        std::shared_ptr<IVnWebRequest>& request)
{
    std::shared_ptr<CVnWebRequest> created;
    try {
        created = std::make_shared<CVnWebRequest>();
    } catch (const std::bad_alloc&) {
        // The caller's request pointer is left as it was in this case.
        return E_OUTOFMEMORY;
    }
    request = created;
    created->InitRequest(url, method, m_settings, m_windowHandle);
    created->UseClientReceiveBlocks();
    return S_OK;
}

HRESULT CVnWebSession::CreateProxy(std::shared_ptr<IVnWebProxy>& proxy)
{
    std::shared_ptr<CVnWebProxy> created = CVnWebProxy::Create();
    if (!created)
        return E_OUTOFMEMORY;
    // Handed out before Start, so the caller has a proxy even when Start fails and must go by the
    // result, not by the pointer.
    proxy = created;
    return created->Start(m_settings, m_windowHandle);
}

HRESULT CVnWebSession::CreateTunnel(const std::string& remoteHost, std::int32_t remotePort,
                                    std::shared_ptr<IVnWebTunnel>& tunnel)
{
    std::shared_ptr<CVnWebTunnel> created = CVnWebTunnel::Create();
    if (!created)
        return E_OUTOFMEMORY;
    // As with the proxy, a set pointer does not mean that the tunnel started.
    tunnel = created;
    return created->Start(remoteHost, remotePort, m_settings, m_windowHandle);
}
