#include "server/localproxy/VnTunnelEndpoint.h"

#include "server/host/VnLog.h"

CVnTunnelEndpoint::CVnTunnelEndpoint() : m_listener(CSocketServer::NonBlocking)
{
    m_localPort = m_listener.GetPort();
    if (m_localPort != 0)
        m_flags |= Listening;
}

int CVnTunnelEndpoint::Connect(const VnTunnelConnectionRequest& request)
{
    std::lock_guard guard(m_lock);
    m_request = request;
    const int result = m_connection.Connect(request);
    if (result == 0 && m_connection.IsConnected())
        m_flags |= RemoteOpen;
    m_remoteClosed = false;
    return result;
}

std::optional<CSocket> CVnTunnelEndpoint::RemoteForNewClient()
{
    std::lock_guard guard(m_lock);
    const bool everRequested = !m_request.remoteHost.empty();
    if (everRequested && (m_remoteClosed || !(m_flags & RemoteOpen))) {
        LogMessage(VN_LOG_INFO, "TM:Recovery", "Remote side closed; connecting again");
        m_connection.Disconnect();
        m_flags &= ~static_cast<unsigned>(RemoteOpen);
        // This runs on the manager's accept thread, which serves every tunnel: a dialog here would
        // hold up all of them, so the retry takes only remembered credentials.
        if (m_connection.Connect(m_request, false) == 0 && m_connection.IsConnected())
            m_flags |= RemoteOpen;
        m_remoteClosed = false;
    }
    return (m_flags & RemoteOpen) ? m_connection.GetRemoteSocket() : std::nullopt;
}

void CVnTunnelEndpoint::Disconnect()
{
    std::lock_guard guard(m_lock);
    m_connection.Disconnect();
    m_flags &= ~static_cast<unsigned>(RemoteOpen);
}

std::string CVnTunnelEndpoint::GetRemoteHost()
{
    std::lock_guard guard(m_lock);
    return m_connection.GetRemoteHost();
}

int CVnTunnelEndpoint::GetRemotePort()
{
    std::lock_guard guard(m_lock);
    return m_connection.GetRemotePort();
}
