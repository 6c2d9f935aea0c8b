#include "server/localproxy/VnConduvaTunnelManager.h"

#include "platform/VnLog.h"
#include "server/localproxy/VnPeerOwner.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The bytes of one direction read from its source and not yet taken by its destination. They wait
// in a pipe, moved in and out with splice, so they never pass through this process; when no pipe
// can be had (descriptors or the user's pipe quota spent), in a buffer that reads go straight into
// and writes go straight out of.
class RelayBuffer {
public:
    static constexpr std::size_t kCapacity = CVnConduvaTunnelManager::kDirectionBuffer;

    RelayBuffer() = default;
    ~RelayBuffer()
    {
        for (int fd : m_pipe)
            if (fd >= 0)
                ::close(fd);
    }
    RelayBuffer(const RelayBuffer&) = delete;
    RelayBuffer& operator=(const RelayBuffer&) = delete;

    bool Empty() const { return m_held == 0; }
    // Takes nothing more until its destination has taken some.
    bool Full() const { return m_full; }

    // The result of the read: bytes read, 0 at the end of the stream, -1 with errno.
    ssize_t ReadFrom(int fd)
    {
        const bool piped = HasPipe();
        const ssize_t got = piped ? ::splice(fd, nullptr, m_pipe[1], nullptr, kCapacity, SPLICE_F_MOVE | SPLICE_F_NONBLOCK)
                                  : ReadIntoBuffer(fd);
        if (got > 0) {
            m_held += static_cast<std::size_t>(got);
            m_full = !piped && m_held >= kCapacity;
        } else if (got < 0 && errno == EAGAIN && piped && m_held > 0) {
            // Either the source has nothing or the pipe is full; both wait until the destination
            // takes bytes, which it is asked for while any are held.
            m_full = true;
        }
        return got;
    }

    // Sends what it holds; false when the connection failed.
    bool SendTo(int fd)
    {
        const bool piped = m_pipe[0] >= 0;  // decided by the read that brought the bytes
        while (m_held > 0) {
            const ssize_t sent = piped ? ::splice(m_pipe[0], nullptr, fd, nullptr, m_held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK)
                                       : ::send(fd, m_data.get() + m_begin, m_held, MSG_NOSIGNAL);
            if (sent > 0) {
                m_held -= static_cast<std::size_t>(sent);
                m_begin += piped ? 0 : static_cast<std::size_t>(sent);
                m_full = false;
                continue;
            }
            if (sent < 0 && errno == EINTR)
                continue;
            return sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
        m_begin = 0;
        return true;
    }

private:
    bool HasPipe()
    {
        if (m_pipe[0] < 0 && !m_pipeDecided)
            OpenPipe();
        return m_pipe[0] >= 0;
    }

    void OpenPipe()
    {
        m_pipeDecided = true;
        int ends[2];
        if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0)
            return;
        // Refused once the user's pipe quota is spent; a pipe then gets the default size or, past
        // the quota, two pages, too few to relay well: the buffer serves then.
        ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(kCapacity));
        if (::fcntl(ends[1], F_GETPIPE_SZ) < kSmallestPipe) {
            ::close(ends[0]);
            ::close(ends[1]);
            return;
        }
        m_pipe[0] = ends[0];
        m_pipe[1] = ends[1];
    }

    ssize_t ReadIntoBuffer(int fd)
    {
        if (!m_data)
            m_data = std::make_unique_for_overwrite<char[]>(kCapacity);  // pages are touched only when used
        if (m_begin + m_held == kCapacity && m_begin > 0) {
            std::memmove(m_data.get(), m_data.get() + m_begin, m_held);
            m_begin = 0;
        }
        const std::size_t end = m_begin + m_held;
        return ::recv(fd, m_data.get() + end, kCapacity - end, 0);
    }

    static constexpr int kSmallestPipe = 64 * 1024;  // the kernel's default size

    int m_pipe[2] = {-1, -1};
    bool m_pipeDecided = false;
    std::unique_ptr<char[]> m_data;
    std::size_t m_begin = 0;  // in m_data
    std::size_t m_held = 0;
    bool m_full = false;
};

}  // namespace

// One end of a link: the socket, the bytes waiting to be written to it, and how far each of its
// directions has come.
struct CVnConduvaTunnelManager::Side {
    Link* link = nullptr;
    CSocket socket;
    RelayBuffer pending;
    bool isLocal = false;
    bool readEnded = false;  // its peer sent the end of data (or failed): nothing more to read
    bool writeShut = false;  // the end of data was passed on to it: nothing more to write
    bool polled = false;
    std::uint32_t interest = 0;
    bool Done() const { return readEnded && writeShut; }
};

struct CVnConduvaTunnelManager::Link {
    CVnTunnelEndpoint* endpoint = nullptr;        // the tunnel whose client this is, or
    const void* owner = nullptr;                  // the local proxy whose client asked for it
    bool released = false;                        // its tunnel or proxy went away: the relay closes it
    std::unique_ptr<CWinInetConnect> connection;  // carries the remote socket
    Side local;
    Side remote;
    bool registered = false;
    bool closed = false;
    Side& Peer(const Side& side) { return side.isLocal ? remote : local; }
};

// A remote connection being opened for one local client, on a thread of its own: a remote that
// doesn't answer holds up only this client.
struct CVnConduvaTunnelManager::Connector {
    std::thread thread;
    std::atomic<bool> done {false};
};

namespace {

// Moves the elements that fulfil the predicate out of the list (to be destroyed outside a lock).
template <typename T, typename Predicate>
std::list<T> TakeIf(std::list<T>& from, Predicate predicate)
{
    std::list<T> taken;
    for (auto element = from.begin(); element != from.end();) {
        auto next = std::next(element);
        if (predicate(*element))
            taken.splice(taken.end(), from, element);
        element = next;
    }
    return taken;
}

void MakeNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The connection opened at Start may have waited long: servers close idle ones (nginx after 60 s).
// One whose remote has sent its end of data, or failed, can serve no new client.
bool RemoteStillOpen(const CWinInetConnect& connection)
{
    const auto remote = connection.GetRemoteSocket();
    if (!remote)
        return false;
    pollfd probe{remote->GetHandle(), POLLIN | POLLRDHUP, 0};
    if (::poll(&probe, 1, 0) <= 0)
        return true;
    if (probe.revents & (POLLERR | POLLHUP | POLLNVAL | POLLRDHUP))
        return false;
    char first = 0;
    const ssize_t peeked = ::recv(remote->GetHandle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
    return peeked > 0 || (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

// Marker for the wake-up descriptor in epoll data.
char g_wakeMarker;

}  // namespace

CVnConduvaTunnelManager& CVnConduvaTunnelManager::GetInstance()
{
    static CVnConduvaTunnelManager manager;
    return manager;
}

CVnConduvaTunnelManager::CVnConduvaTunnelManager()
    : m_acceptWake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), m_relayWake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_connectCancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), m_acceptPoll(::epoll_create1(EPOLL_CLOEXEC)),
      m_relayPoll(::epoll_create1(EPOLL_CLOEXEC))
{
    for (auto [poll, wake] : {std::pair {m_acceptPoll, m_acceptWake}, std::pair {m_relayPoll, m_relayWake}}) {
        epoll_event event {};
        event.events = EPOLLIN;
        event.data.ptr = &g_wakeMarker;
        ::epoll_ctl(poll, EPOLL_CTL_ADD, wake, &event);
    }
    CSocketServer::ReserveDescriptor();
    LogMessage(VN_LOG_ERROR, "TM:Con", "TM Started");
}

CVnConduvaTunnelManager::~CVnConduvaTunnelManager()
{
    {
        std::lock_guard guard(m_lock);
        m_stopping = true;
    }
    Wake(m_acceptWake);
    Wake(m_relayWake);
    Wake(m_connectCancel);
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    if (m_relayThread.joinable())
        m_relayThread.join();
    std::list<std::unique_ptr<Connector>> connectors;
    {
        std::lock_guard guard(m_lock);
        connectors.swap(m_connectors);
    }
    for (auto& connector : connectors)
        connector->thread.join();
    for (int fd : {m_acceptWake, m_relayWake, m_connectCancel, m_acceptPoll, m_relayPoll})
        ::close(fd);
}

void CVnConduvaTunnelManager::Wake(int eventFd)
{
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(eventFd, &one, sizeof one);
}

void CVnConduvaTunnelManager::EnsureThread(std::thread& thread, bool& running, void (CVnConduvaTunnelManager::*loop)(),
                                           const char* tag, const char* message)
{
    // Called with m_lock held. A thread that ended by itself is joined before a new one starts.
    if (running)
        return;
    if (thread.joinable())
        thread.join();
    running = true;
    thread = std::thread(loop, this);
    LogMessage(VN_LOG_ERROR, tag, message);
}

int CVnConduvaTunnelManager::AddEndpoint(CVnTunnelEndpoint* endpoint)
{
    if ((endpoint->GetFlags() & (CVnTunnelEndpoint::RemoteOpen | CVnTunnelEndpoint::Listening)) == 0)
        return -1;
    std::lock_guard guard(m_lock);
    m_endpoints.push_back(endpoint);
    epoll_event event {};
    event.events = EPOLLIN;
    event.data.ptr = endpoint;
    ::epoll_ctl(m_acceptPoll, EPOLL_CTL_ADD, endpoint->Listener().GetHandle(), &event);
    LogMessage(VN_LOG_ERROR, "TM:Cad", "Client Socket was added");
    EnsureThread(m_acceptThread, m_acceptRunning, &CVnConduvaTunnelManager::AcceptLoop, "TM:Cct", "ClientThread++.");
    return 0;
}

void CVnConduvaTunnelManager::RemoveEndpoint(CVnTunnelEndpoint* endpoint)
{
    std::unique_lock guard(m_lock);
    const auto found = std::find(m_endpoints.begin(), m_endpoints.end(), endpoint);
    if (found != m_endpoints.end()) {
        m_endpoints.erase(found);
        ::epoll_ctl(m_acceptPoll, EPOLL_CTL_DEL, endpoint->Listener().GetHandle(), nullptr);
    }
    // The links end before their tunnel is gone.
    ReleaseLinksLocked(guard, [endpoint](const Link& link) { return link.endpoint == endpoint; });
    Wake(m_acceptWake);  // the accept thread may stop waiting on the listener
}

void CVnConduvaTunnelManager::EndLinksOf(const void* owner)
{
    std::unique_lock guard(m_lock);
    ReleaseLinksLocked(guard, [owner](const Link& link) { return link.owner == owner; });
}

template <typename Predicate>
void CVnConduvaTunnelManager::ReleaseLinksLocked(std::unique_lock<std::mutex>& guard, Predicate predicate)
{
    bool released = false;
    for (auto& link : m_links)
        if (predicate(*link) && !link->closed) {
            link->released = true;
            released = true;
        }
    if (!released)
        return;
    Wake(m_relayWake);
    m_changed.wait(guard, [&] {
        return std::none_of(m_links.begin(), m_links.end(),
                            [](const auto& link) { return link->released && !link->closed; }) ||
               !m_relayRunning;
    });
}

std::size_t CVnConduvaTunnelManager::LinkCount()
{
    std::lock_guard guard(m_lock);
    return static_cast<std::size_t>(std::count_if(m_links.begin(), m_links.end(), [](const auto& link) { return !link->closed; }));
}

bool CVnConduvaTunnelManager::ThreadsRunning()
{
    std::lock_guard guard(m_lock);
    return m_acceptRunning || m_relayRunning;
}

void CVnConduvaTunnelManager::AcceptLoop()
{
    epoll_event events[32];
    for (;;) {
        JoinFinishedConnectors();
        {
            std::lock_guard guard(m_lock);
            if (m_stopping || m_endpoints.empty()) {
                m_acceptRunning = false;
                LogMessage(VN_LOG_ERROR, "TM:Cct", "ClientThread--.");
                LogMessage(VN_LOG_INFO, "TM:~Ds", "Disposing...");
                return;
            }
        }
        const int ready = ::epoll_wait(m_acceptPoll, events, 32, 500);
        if (ready < 0 && errno != EINTR) {
            LogMessage(VN_LOG_ERROR, "TM:Run", "WAIT FAILED.");
            std::lock_guard guard(m_lock);
            m_acceptRunning = false;
            return;
        }
        for (int i = 0; i < ready; ++i) {
            if (events[i].data.ptr == &g_wakeMarker) {
                std::uint64_t count;
                [[maybe_unused]] auto got = ::read(m_acceptWake, &count, sizeof count);
                continue;
            }
            AcceptClients(static_cast<CVnTunnelEndpoint*>(events[i].data.ptr));
        }
    }
}

void CVnConduvaTunnelManager::AcceptClients(CVnTunnelEndpoint* endpoint)
{
    bool shortOfDescriptors = false;
    for (;;) {
        std::lock_guard guard(m_lock);
        // The endpoint may have been removed since the wait reported it.
        if (std::find(m_endpoints.begin(), m_endpoints.end(), endpoint) == m_endpoints.end())
            return;
        std::optional<CSocket> client;
        try {
            client = endpoint->Listener().Accept(&shortOfDescriptors);
        } catch (const CSocketException&) {
            return;
        }
        if (!client)
            break;
        if (!VnAdmitLoopbackClient(client->GetHandle(), "TM:Run"))
            continue;
        auto connection = endpoint->TakeStartConnection();
        if (connection && !RemoteStillOpen(*connection)) {
            LogMessage(VN_LOG_INFO, "TM:Run",
                       "The remote side closed the tunnel's first connection: a new one is opened.");
            connection.reset();
        }
        if (connection)
            AddLinkLocked(endpoint->Id(), endpoint, std::move(*client), std::move(connection));
        else if (const auto request = endpoint->Request())
            StartConnector(endpoint, std::move(*client), *request);
        else
            LogMessage(VN_LOG_ERROR, "TM:Run", "The tunnel has no remote connection.");
    }
    if (shortOfDescriptors)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // until descriptors are free again
}

// Called with m_lock held.
void CVnConduvaTunnelManager::StartConnector(CVnTunnelEndpoint* endpoint, CSocket local, VnTunnelConnectionRequest request)
{
    auto connector = std::make_unique<Connector>();
    Connector* self = connector.get();
    const std::uint64_t id = endpoint->Id();
    try {
        connector->thread = std::thread([this, self, id, endpoint, local = std::move(local), request = std::move(request)]() mutable {
            if (auto connection = CVnTunnelEndpoint::OpenRemote(request, m_connectCancel)) {
                std::lock_guard guard(m_lock);
                AddLinkLocked(id, endpoint, std::move(local), std::move(connection));
            } else {
                local.Close();  // without a remote connection the local client's connection closes here
            }
            self->done = true;
            Wake(m_acceptWake);
        });
    } catch (const std::system_error&) {
        LogMessage(VN_LOG_ERROR, "TM:Run", "Connection refused: no thread could be started for it.");
        return;
    }
    m_connectors.push_back(std::move(connector));
}

void CVnConduvaTunnelManager::JoinFinishedConnectors()
{
    std::list<std::unique_ptr<Connector>> finished;
    {
        std::lock_guard guard(m_lock);
        finished = TakeIf(m_connectors, [](const auto& connector) { return connector->done.load(); });
    }
    for (auto& connector : finished)
        connector->thread.join();
}

// Called with m_lock held. The endpoint is named by its id as well: a connector may finish after
// its tunnel was released and another one took the same address.
void CVnConduvaTunnelManager::AddLinkLocked(std::uint64_t endpointId, CVnTunnelEndpoint* endpoint, CSocket local,
                                            std::unique_ptr<CWinInetConnect> connection)
{
    const auto found = std::find(m_endpoints.begin(), m_endpoints.end(), endpoint);
    if (m_stopping || found == m_endpoints.end() || (*found)->Id() != endpointId)
        return;  // released meanwhile
    InsertLinkLocked(endpoint, nullptr, std::move(local), std::move(connection));
}

bool CVnConduvaTunnelManager::AddOwnedLink(const void* owner, CSocket local,
                                           std::unique_ptr<CWinInetConnect> connection)
{
    std::lock_guard guard(m_lock);
    if (m_stopping)
        return false;
    return InsertLinkLocked(nullptr, owner, std::move(local), std::move(connection));
}

// Called with m_lock held.
bool CVnConduvaTunnelManager::InsertLinkLocked(CVnTunnelEndpoint* endpoint, const void* owner, CSocket local,
                                               std::unique_ptr<CWinInetConnect> connection)
{
    const auto remote = connection->GetRemoteSocket();
    if (!remote)
        return false;
    MakeNonBlocking(local.GetHandle());
    MakeNonBlocking(remote->GetHandle());
    local.SetNoDelay();
    remote->SetNoDelay();
    auto link = std::make_unique<Link>();
    link->endpoint = endpoint;
    link->owner = owner;
    link->connection = std::move(connection);
    link->local.socket = std::move(local);
    link->local.isLocal = true;
    link->remote.socket = *remote;
    link->local.link = link->remote.link = link.get();
    m_links.push_back(std::move(link));
    LogMessage(VN_LOG_ERROR, "TM:Rad", "Remote Socket was added");
    EnsureThread(m_relayThread, m_relayRunning, &CVnConduvaTunnelManager::RelayLoop, "TM:Rct", "RemoteThread++.");
    Wake(m_relayWake);
    return true;
}

void CVnConduvaTunnelManager::RegisterNewLinks()
{
    std::lock_guard guard(m_lock);
    for (auto& link : m_links) {
        if (link->released && !link->closed) {
            CloseLink(*link);
            continue;
        }
        if (link->registered || link->closed)
            continue;
        for (Side* side : {&link->local, &link->remote}) {
            epoll_event event {};
            side->interest = EPOLLIN | EPOLLRDHUP;
            event.events = side->interest;
            event.data.ptr = side;
            side->polled = ::epoll_ctl(m_relayPoll, EPOLL_CTL_ADD, side->socket.GetHandle(), &event) == 0;
        }
        link->registered = true;
    }
}

void CVnConduvaTunnelManager::RelayLoop()
{
    epoll_event events[64];
    for (;;) {
        RegisterNewLinks();
        RemoveClosedLinks();
        {
            std::lock_guard guard(m_lock);
            if (m_stopping || m_links.empty()) {
                m_relayRunning = false;
                m_changed.notify_all();
                LogMessage(VN_LOG_ERROR, "TM:Rct", "RemoteThread--.");
                return;
            }
        }
        const int ready = ::epoll_wait(m_relayPoll, events, 64, -1);
        if (ready < 0 && errno != EINTR) {
            LogMessage(VN_LOG_ERROR, "TM:Lnk", "WAIT Event Failed++");
            std::lock_guard guard(m_lock);
            m_relayRunning = false;
            m_changed.notify_all();
            return;
        }
        for (int i = 0; i < ready; ++i) {
            if (events[i].data.ptr == &g_wakeMarker) {
                std::uint64_t count;
                [[maybe_unused]] auto got = ::read(m_relayWake, &count, sizeof count);
                continue;
            }
            Side& side = *static_cast<Side*>(events[i].data.ptr);
            if (!side.link->closed)
                ServeSide(side, events[i].events);
        }
    }
}

void CVnConduvaTunnelManager::ServeSide(Side& side, std::uint32_t events)
{
    Link& link = *side.link;
    Side& peer = link.Peer(side);
    bool failed = false;
    if ((events & EPOLLOUT) && !side.writeShut) {
        failed = !side.pending.SendTo(side.socket.GetHandle());
        if (failed)
            LogMessage(VN_LOG_ERROR, "TM:Lnk", "Socket ERROR");
        else
            PassEndOfData(side, peer);
    }
    if (!failed && !side.readEnded && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
        failed = !Relay(side, peer);
    // A hang-up of a socket whose reading has ended while it could still be written to means it
    // was reset: nothing more reaches it.
    if (!failed && side.readEnded && !side.writeShut && (events & (EPOLLHUP | EPOLLERR)))
        failed = true;
    if (failed || (link.local.Done() && link.remote.Done())) {
        std::lock_guard guard(m_lock);
        CloseLink(link);
        return;
    }
    UpdateInterest(link);
}

bool CVnConduvaTunnelManager::Relay(Side& source, Side& destination)
{
    while (!destination.pending.Full()) {
        const ssize_t got = destination.pending.ReadFrom(source.socket.GetHandle());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (got == 0) {
            LogMessage(VN_LOG_ERROR, "TM:Lnk", "NO ERROR! close will removed wait...");
            EndSource(source, destination);
            return true;
        }
        if (got < 0) {
            LogMessage(VN_LOG_ERROR, "TM:Lnk", errno == ECONNRESET ? "WSAECONNRESET will removed wait..."
                                                                   : "WSAECONNABORTED will removed wait...");
            // A failed source can take nothing more either; the bytes read from it still go on.
            EndSource(source, destination);
            source.writeShut = true;
            destination.readEnded = true;
            return true;
        }
        if (!destination.pending.SendTo(destination.socket.GetHandle())) {
            LogMessage(VN_LOG_ERROR, "TM:Lnk", "Socket ERROR");
            return false;
        }
    }
    return true;
}

// The source sent its end of data: it goes on to the destination once the bytes read before it
// are delivered, while the other direction goes on.
void CVnConduvaTunnelManager::EndSource(Side& source, Side& destination)
{
    source.readEnded = true;
    PassEndOfData(destination, source);
}

void CVnConduvaTunnelManager::PassEndOfData(Side& destination, const Side& source)
{
    if (source.readEnded && !destination.writeShut && destination.pending.Empty()) {
        ::shutdown(destination.socket.GetHandle(), SHUT_WR);
        destination.writeShut = true;
    }
}

void CVnConduvaTunnelManager::UpdateInterest(Link& link)
{
    for (Side* side : {&link.local, &link.remote}) {
        if (!side->polled)
            continue;
        if (side->Done()) {  // a socket shut both ways would report its hang-up without end
            ::epoll_ctl(m_relayPoll, EPOLL_CTL_DEL, side->socket.GetHandle(), nullptr);
            side->polled = false;
            continue;
        }
        Side& peer = link.Peer(*side);
        std::uint32_t wanted = 0;
        if (!side->readEnded && !peer.pending.Full())
            wanted |= EPOLLIN | EPOLLRDHUP;
        if (!side->writeShut && !side->pending.Empty())
            wanted |= EPOLLOUT;
        if (wanted != side->interest) {
            epoll_event event {};
            event.events = wanted;
            event.data.ptr = side;
            ::epoll_ctl(m_relayPoll, EPOLL_CTL_MOD, side->socket.GetHandle(), &event);
            side->interest = wanted;
        }
    }
}

// Called with m_lock held. Both connections of the link end: every local client has a remote
// connection of its own.
void CVnConduvaTunnelManager::CloseLink(Link& link)
{
    if (link.closed)
        return;
    if (!link.local.writeShut)
        link.local.pending.SendTo(link.local.socket.GetHandle());  // whatever the local client can still take
    for (Side* side : {&link.local, &link.remote})
        if (side->polled)
            ::epoll_ctl(m_relayPoll, EPOLL_CTL_DEL, side->socket.GetHandle(), nullptr);
    LogMessage(VN_LOG_ERROR, "TM:Recovery", "Recovery client socket");
    link.local.socket.Close();
    link.remote.socket.Close();
    link.closed = true;
    LogMessage(VN_LOG_ERROR, "TM:Rrm", "Remote Socket was Removed");
    m_changed.notify_all();
}

void CVnConduvaTunnelManager::RemoveClosedLinks()
{
    std::list<std::unique_ptr<Link>> closed;
    {
        std::lock_guard guard(m_lock);
        closed = TakeIf(m_links, [](const auto& link) { return link->closed; });
        m_changed.notify_all();
    }
    // Their connections are taken down outside the lock.
}
