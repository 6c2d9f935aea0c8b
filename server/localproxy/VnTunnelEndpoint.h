// One tunnel's two ends: the local listener on 127.0.0.1 and the remote connection.
#pragma once

#include "server/localproxy/Socket.h"
#include "server/localproxy/WinInetConnect.h"

#include <atomic>
#include <mutex>

class CVnTunnelEndpoint {
public:
    enum Flags : unsigned { RemoteOpen = 1, Listening = 2 };

    CVnTunnelEndpoint();  // throws CSocketException when no listener can be had
    CVnTunnelEndpoint(const CVnTunnelEndpoint&) = delete;
    CVnTunnelEndpoint& operator=(const CVnTunnelEndpoint&) = delete;

    void SetInteractive(bool interactive) { m_connection.SetInteractive(interactive); }
    // Opens the remote connection; 0 or the error number.
    int Connect(const VnTunnelConnectionRequest& request);
    // The remote connection for a new local client: reopened first when the remote side closed.
    std::optional<CSocket> RemoteForNewClient();
    void MarkRemoteClosed() { m_remoteClosed = true; }
    void Disconnect();

    unsigned GetFlags() const { return m_flags.load(); }
    std::uint16_t GetLocalPort() const { return m_localPort; }
    const CSocketServer& Listener() const { return m_listener; }
    std::string GetRemoteHost();
    int GetRemotePort();

private:
    std::mutex m_lock;  // the connection: client calls, the accept thread's reconnects
    CWinInetConnect m_connection;
    VnTunnelConnectionRequest m_request;
    CSocketServer m_listener;
    std::uint16_t m_localPort = 0;
    std::atomic<unsigned> m_flags {0};
    std::atomic<bool> m_remoteClosed {false};
};
