/*
 * Accepts loopback connections on one listener thread and hands each admitted client to the
 * connection manager, which serves it on its own threads. The constructor prepares the listener
 * and a stop event, and Start copies the settings and launches the thread. The destructor signals
 * the event, joins the thread and then clears the manager.
 */
#include "server/localproxy/VnWebProxy.h"

#include "platform/VnLog.h"
#include "server/localproxy/VnPeerOwner.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

std::shared_ptr<CVnWebProxy> CVnWebProxy::Create()
{
    try {
        // The constructor is private, so make_shared can't be used here; when it throws, the
        // caller gets null instead of the exception.
        return std::shared_ptr<CVnWebProxy>(new CVnWebProxy());
    } catch (const std::exception& failure) {
        LogMessage(VN_LOG_ERROR, "CVnWebProxy::Create", failure.what());
        return nullptr;
    }
}

CVnWebProxy::CVnWebProxy() : m_listener(CSocketServer::Blocking)
{
    m_localPort = m_listener.GetPort();
    m_ownEndpoint.emplace(VnOwnEndpoint::LocalProxy, m_localPort);
    ::fcntl(m_listener.GetHandle(), F_SETFL, ::fcntl(m_listener.GetHandle(), F_GETFL) | O_NONBLOCK);
    m_stopEvent = CVnFileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    CSocketServer::ReserveDescriptor();
    if (!m_stopEvent)
        throw CSocketException("INVALID_SOCKET");
    LogMessage("INFO: Create CVnWebProxy object with socket: %d port: %d", m_listener.GetHandle(), m_localPort);
}

CVnWebProxy::~CVnWebProxy()
{
    LogMessage("INFO: Destroy CVnWebProxy object with socket: %d port: %d", m_listener.GetHandle(), m_localPort);
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(m_stopEvent.Get(), &one, sizeof one);
    // Joined before the manager is cleared, so no connection can be added while ClearAll runs.
    // After a failed Start, or none, there is no thread to join.
    if (m_listenerThread.joinable())
        m_listenerThread.join();
    m_listener.Close();
    m_manager.ClearAll();
}

HRESULT CVnWebProxy::Start(const CConfigData& configuration, OLE_HANDLE window)
{
    // Set before the thread starts, because the listener thread reads both without a lock.
    m_configuration = configuration;
    m_window = window;
    try {
        m_listenerThread = std::thread([this] { ListenerLoop(); });
    } catch (const std::system_error&) {
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CVnWebProxy::get_LocalHost(std::string& host)
{
    host = m_localHost;
    return S_OK;
}

HRESULT CVnWebProxy::get_LocalPort(std::int32_t& port)
{
    port = m_localPort;
    return S_OK;
}

void CVnWebProxy::ListenerLoop()
{
    for (;;) {
        pollfd waits[2] = {{m_listener.GetHandle(), POLLIN, 0}, {m_stopEvent.Get(), POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            LogMessage(VN_LOG_ERROR, "Proxy", "Proxy Listener Failed");
            return;
        }
        // Checked before the listener, so clients still queued at shutdown are not accepted.
        // Nothing reads the event, so it stays readable once written.
        if (waits[1].revents != 0) {
            LogMessage(VN_LOG_ERROR, "Proxy", "Proxy Failed FD_CLOSE");
            return;
        }
        if (waits[0].revents == 0)
            continue;
        bool shortOfDescriptors = false;
        try {
            // Takes every pending client per wakeup; the listener is non-blocking so that the last
            // Accept returns instead of holding the thread away from the stop event.
            while (auto client = m_listener.Accept(&shortOfDescriptors))
                TakeConnection(std::move(*client));
        } catch (const CSocketException&) {
            // A failed accept creates nothing; the listener goes on waiting.
        }
        // The unaccepted client keeps the listener readable, so without a pause the loop would
        // spin. Polling the stop event for up to 50 ms lets shutdown cut the pause short.
        if (shortOfDescriptors) {
            // It pauses a little: connections that end meanwhile give their descriptors back.
            pollfd stop {m_stopEvent.Get(), POLLIN, 0};
            ::poll(&stop, 1, 50);
        }
    }
}

void CVnWebProxy::TakeConnection(CSocket client)
{
    if (!VnAdmitLoopbackClient(client.GetHandle(), "CVnWebProxy::Listener"))
        return;  // the connection closes with the last copy of its socket
    client.SetNoDelay();
    LogMessage(VN_LOG_INFO, "ProxyObject", "ProxySocket was Created");
    bool added = false;
    // ListenerLoop catches only CSocketException; anything else leaving the thread function, such
    // as bad_alloc, would terminate the process.
    try {
        added = m_manager.AddSocket(std::move(client), m_configuration, m_window);
    } catch (const std::exception& failure) {  // no memory or descriptors for the exchange: refused
        LogMessage(VN_LOG_ERROR, "ProxyObject", failure.what());
    }
    if (added)
        LogMessage(VN_LOG_INFO, "ProxyObject", "ProxySocket was Add to Queue");
    else
        LogMessage(VN_LOG_ERROR, "ProxyObject", "ProxySocket do not added to Queue");
}
