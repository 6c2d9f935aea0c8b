// The local HTTP proxy: listens on 127.0.0.1 on a port the system chooses and serves every
// connection of the user's own applications with the creating session's settings.
#pragma once

#include "platform/VnFileSystem.h"
#include "server/idl/VnInterfaces.h"
#include "server/localproxy/Socket.h"
#include "server/localproxy/VnProxySocketManager.h"
#include "server/settings/VnConfigData.h"

#include <memory>
#include <optional>
#include <string>
#include <thread>

class CVnWebProxy : public IVnWebProxy {
public:
    // None when no listening socket can be had (the session reports E_OUTOFMEMORY).
    static std::shared_ptr<CVnWebProxy> Create();
    ~CVnWebProxy() override;

    // Copies the settings, keeps the window handle and starts taking connections.
    HRESULT Start(const CConfigData& configuration, OLE_HANDLE window);

    HRESULT get_LocalHost(std::string& host) override;
    HRESULT get_LocalPort(std::int32_t& port) override;
    // Client connections still open.
    std::size_t GetConnectionCount() { return m_manager.GetCount(); }

    CVnWebProxy(const CVnWebProxy&) = delete;
    CVnWebProxy& operator=(const CVnWebProxy&) = delete;

private:
    CVnWebProxy();
    void ListenerLoop();
    void TakeConnection(CSocket client);

    std::string m_localHost = "127.0.0.1";
    CSocketServer m_listener;
    std::uint16_t m_localPort = 0;
    std::optional<CVnOwnEndpointRegistration> m_ownEndpoint;
    CVnFileDescriptor m_stopEvent;
    CConfigData m_configuration;
    OLE_HANDLE m_window = 0;
    CVnProxySocketManager m_manager;
    std::thread m_listenerThread;
};
