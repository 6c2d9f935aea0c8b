// One tunnel's two ends: the local listener on 127.0.0.1 and what its remote connections are
// opened with. Every local client gets a remote connection of its own; the one opened when the
// tunnel starts serves the first client.
#pragma once

#include "server/localproxy/Socket.h"
#include "server/localproxy/WinInetConnect.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class CVnTunnelEndpoint {
public:
    enum Flags : unsigned { RemoteOpen = 1, Listening = 2 };

    CVnTunnelEndpoint();  // throws CSocketException when no listener can be had
    CVnTunnelEndpoint(const CVnTunnelEndpoint&) = delete;
    CVnTunnelEndpoint& operator=(const CVnTunnelEndpoint&) = delete;

    void SetInteractive(bool interactive) { m_interactive = interactive; }
    // Opens the first remote connection; 0 or the error number.
    int Connect(const VnTunnelConnectionRequest& request);
    // The connection opened by Connect, once, for the first local client; none after that.
    std::unique_ptr<CWinInetConnect> TakeStartConnection();
    // What a further remote connection is opened with; none before Connect.
    std::optional<VnTunnelConnectionRequest> Request();
    // A further remote connection, in background mode (the caller is no client thread that may
    // show a dialog); none when it fails. Waits at most the connect bound, or until cancelFd is
    // readable.
    static std::unique_ptr<CWinInetConnect> OpenRemote(const VnTunnelConnectionRequest& request, int cancelFd);
    void Disconnect();

    unsigned GetFlags() const { return m_flags.load(); }
    std::uint16_t GetLocalPort() const { return m_localPort; }
    const CSocketServer& Listener() const { return m_listener; }
    // Tells this endpoint from a later one at the same address.
    std::uint64_t Id() const { return m_id; }
    std::string GetRemoteHost();
    int GetRemotePort();

private:
    std::mutex m_lock;  // the start connection and the request
    std::unique_ptr<CWinInetConnect> m_startConnection;
    std::optional<VnTunnelConnectionRequest> m_request;
    bool m_interactive = true;
    CSocketServer m_listener;
    std::uint16_t m_localPort = 0;
    CVnOwnEndpointRegistration m_ownEndpoint;
    std::uint64_t m_id;
    std::atomic<unsigned> m_flags {0};
};
