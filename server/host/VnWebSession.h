// A web session: the client's frozen copy of the connection settings and the factory of its
// requests, local proxies and tunnels.
#pragma once

#include "server/idl/VnInterfaces.h"
#include "server/settings/VnConfigData.h"

class CVnWebSession : public IVnWebSession {
public:
    HRESULT get_ProcessHandle(OLE_HANDLE& handle) override;
    HRESULT get_WindowHandle(OLE_HANDLE& handle) override;
    HRESULT CreateWebRequest(const std::string& url, const std::string& method,
                             std::shared_ptr<IVnWebRequest>& request) override;
    HRESULT CreateProxy(std::shared_ptr<IVnWebProxy>& proxy) override;
    HRESULT CreateTunnel(const std::string& remoteHost, std::int32_t remotePort,
                         std::shared_ptr<IVnWebTunnel>& tunnel) override;

    // Called once by CreateSession right after creation; its result is CreateSession's result.
    HRESULT SetParams(OLE_HANDLE processHandle, OLE_HANDLE windowHandle, const CConfigData& accessSettings,
                      std::int32_t sessionFlags);
    const CConfigData& Settings() const { return m_settings; }

private:
    CConfigData m_settings;
    OLE_HANDLE m_processHandle = 0;
    OLE_HANDLE m_windowHandle = 0;
};
