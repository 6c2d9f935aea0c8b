/*
 * Opens a tunnel's local listener and manages the remote connection prepared in advance for its
 * first client. Connect stores the request and parks the opened connection, TakeStartConnection
 * hands that over, and later clients go through Request and OpenRemote. One lock guards the
 * request and the parked connection, while the flags are atomic and read without it.
 */
#include "server/localproxy/VnTunnelEndpoint.h"

#include "platform/VnLog.h"

namespace {

std::atomic<std::uint64_t> g_nextId {1};

}  // namespace

CVnTunnelEndpoint::CVnTunnelEndpoint()
    : m_listener(CSocketServer::NonBlocking), m_localPort(m_listener.GetPort()),
      m_ownEndpoint(VnOwnEndpoint::Tunnel, m_localPort), m_id(g_nextId++)
{
    if (m_localPort != 0)
        m_flags |= Listening;
}

int CVnTunnelEndpoint::Connect(const VnTunnelConnectionRequest& request)
{
    // Held through the whole connect attempt, so the other locking methods wait until it ends. The
    // request is stored first and stays available even if the attempt fails.
    std::lock_guard guard(m_lock);
    m_request = request;
    auto connection = std::make_unique<CWinInetConnect>();
    connection->SetInteractive(m_interactive);
    const int result = connection->Connect(request);
    if (result == 0 && connection->IsConnected()) {
        m_flags |= RemoteOpen;
        m_startConnection = std::move(connection);
    }
    return result;
}

std::unique_ptr<CWinInetConnect> CVnTunnelEndpoint::TakeStartConnection()
{
    std::lock_guard guard(m_lock);
    // Moving out leaves the member null, so a second call returns null; RemoteOpen stays set until
    // Disconnect.
    return std::move(m_startConnection);
}

std::optional<VnTunnelConnectionRequest> CVnTunnelEndpoint::Request()
{
    std::lock_guard guard(m_lock);
    return m_request;
}

std::unique_ptr<CWinInetConnect> CVnTunnelEndpoint::OpenRemote(const VnTunnelConnectionRequest& request, int cancelFd)
{
    auto connection = std::make_unique<CWinInetConnect>();
    connection->SetCancelHandle(cancelFd);
    // A dialog here would hold up nobody else, but no client waits for it either: the connection
    // takes only remembered credentials.
    if (connection->Connect(request, false) != 0 || !connection->IsConnected()) {
        LogMessage(VN_LOG_ERROR, "TM:Run", "The tunnel has no remote connection.");
        return nullptr;
    }
    return connection;
}

void CVnTunnelEndpoint::Disconnect()
{
    std::lock_guard guard(m_lock);
    m_startConnection.reset();
    // Clears one bit only: flags 3 become 2, still Listening. The request is kept.
    m_flags &= ~static_cast<unsigned>(RemoteOpen);
}

std::string CVnTunnelEndpoint::GetRemoteHost()
{
    std::lock_guard guard(m_lock);
    return m_request ? m_request->remoteHost : std::string();
}

int CVnTunnelEndpoint::GetRemotePort()
{
    std::lock_guard guard(m_lock);
    return m_request ? m_request->remotePort : -1;
}
