#include "server/localproxy/VnProxySocketManager.h"

#include "platform/VnLog.h"
#include "server/localproxy/VnConduvaTunnelManager.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

// Keys of the epoll set's own descriptors; connections have ids from 1 on.
constexpr std::uint64_t kStopKey = 0;
constexpr std::uint64_t kSweepKey = ~std::uint64_t {0};

int ThreadId() { return static_cast<int>(::syscall(SYS_gettid)); }

std::int64_t Now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int ThreadLimit()
{
    const char* text = std::getenv("VN_LOCALPROXY_THREADS");
    const int value = text ? std::atoi(text) : 0;
    return value > 0 ? std::min(value, 1024) : CVnProxySocketManager::kMaxThreads;
}

// The sweep runs a few times per idle bound, at most once per second and at least every 10 ms.
std::chrono::milliseconds SweepPeriod(std::chrono::milliseconds idleBound)
{
    return std::clamp(idleBound / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

bool Watch(int epoll, int operation, int fd, std::uint64_t key, std::uint32_t events)
{
    epoll_event event {};
    event.events = events;
    event.data.u64 = key;
    return ::epoll_ctl(epoll, operation, fd, &event) == 0;
}

}  // namespace

bool CVnProxySocketManager::Connection::Take()
{
    State expected = State::Waiting;
    return state.compare_exchange_strong(expected, State::Busy);
}

CVnProxySocketManager::CVnProxySocketManager()
    : m_idleBound(CVnProxySocket::IdleTimeoutMs()),
      m_threadLimit(ThreadLimit()),
      m_threadCeiling(m_threadLimit * kThreadCeilingFactor),
      m_sendBound(CVnProxySocket::SendTimeoutMs())
{
    m_epoll = CVnFileDescriptor(::epoll_create1(EPOLL_CLOEXEC));
    m_stopEvent = CVnFileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    m_sweepTimer = CVnFileDescriptor(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    // The stop event stays readable, so it wakes every thread; the sweep wakes one.
    if (!m_epoll || !m_stopEvent || !m_sweepTimer || !Watch(m_epoll.Get(), EPOLL_CTL_ADD, m_stopEvent.Get(), kStopKey, EPOLLIN) ||
        !Watch(m_epoll.Get(), EPOLL_CTL_ADD, m_sweepTimer.Get(), kSweepKey, EPOLLIN | EPOLLONESHOT))
        throw CSocketException("INVALID_SOCKET");
}

CVnProxySocketManager::~CVnProxySocketManager()
{
    if (!ClearAll())
        LogMessage(VN_LOG_INFO_STATUS, "CVnProxySocketManager::~CVnProxySocketManager()",
                   "Socket queue is not clean on exit.", ThreadId());
}

bool CVnProxySocketManager::AddSocket(CSocket client, const CConfigData& configuration, OLE_HANDLE window)
{
    auto connection = std::make_shared<Connection>();
    connection->socket =
        std::make_unique<CVnProxySocket>(std::move(client), configuration, window, this, m_stopEvent.Get());
    connection->socket->SetPeerWait(m_sendBound, this);
    connection->idleDeadline = Now() + std::chrono::nanoseconds(m_idleBound).count();
    std::lock_guard guard(m_lock);
    if (m_stopping)
        return false;
    if (m_threads.empty() && !StartThreadLocked()) {
        LogMessage(VN_LOG_ERROR, "ProxyObject", "Connection refused: no thread could be started for it.");
        return false;  // the socket and its connection end here
    }
    connection->id = ++m_nextId;
    // A request that came with the connection makes the set report it at once.
    if (!Watch(m_epoll.Get(), EPOLL_CTL_ADD, connection->socket->Handle(), connection->id, EPOLLIN | EPOLLONESHOT))
        return false;
    m_connections.emplace(connection->id, std::move(connection));
    ArmSweepLocked();
    return true;
}

std::size_t CVnProxySocketManager::GetCount()
{
    std::lock_guard guard(m_lock);
    return m_connections.size();
}

bool CVnProxySocketManager::ClearAll()
{
    std::vector<ConnectionPtr> open;
    std::vector<std::thread> threads;
    {
        std::lock_guard guard(m_lock);
        m_stopping = true;
        for (auto& [id, connection] : m_connections)
            open.push_back(connection);
        threads.swap(m_threads);
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(m_stopEvent.Get(), &one, sizeof one);
    // Wakes the threads that serve a connection: they see the end and close it.
    for (const ConnectionPtr& connection : open)
        connection->socket->Stop();
    for (std::thread& thread : threads)
        thread.join();
    // The tunnels its clients asked for end with the proxy.
    CVnConduvaTunnelManager::GetInstance().EndLinksOf(this);
    {
        std::lock_guard guard(m_lock);
        m_connections.clear();
    }
    open.clear();  // the connections nobody served end here
    LogMessage(VN_LOG_INFO_STATUS, "CVnProxySocketManager::ClearAll()", "Socket queue is clean.", ThreadId());
    return true;
}

bool CVnProxySocketManager::StartThreadLocked()
{
    const int threads = static_cast<int>(m_threads.size());
    if (threads >= m_threadCeiling || threads - m_peerWaits >= m_threadLimit)
        return false;
    try {
        m_threads.emplace_back([this] { WorkerLoop(); });
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// Called by a thread that has just taken a connection: when no other thread is left waiting, one
// more is started (within the bound) for the connections that become ready meanwhile.
void CVnProxySocketManager::StartThreadIfAllBusy()
{
    if (m_waitingThreads.load() > 0)
        return;
    std::lock_guard guard(m_lock);
    if (!m_stopping && m_waitingThreads.load() == 0)
        StartThreadLocked();
}

// A thread that waits for its client to take bytes serves nobody meanwhile: when no other thread
// is left for the connections that become ready, one more is started.
void CVnProxySocketManager::OnPeerWaitBegins()
{
    std::lock_guard guard(m_lock);
    ++m_peerWaits;
    if (!m_stopping && m_waitingThreads.load() == 0)
        StartThreadLocked();
}

void CVnProxySocketManager::OnPeerWaitEnds()
{
    std::lock_guard guard(m_lock);
    --m_peerWaits;
}

void CVnProxySocketManager::WorkerLoop()
{
    LogMessage(VN_LOG_INFO_STATUS, "Proxy", "Enter proxy thread.", ThreadId());
    while (!m_stopping) {
        epoll_event event {};
        ++m_waitingThreads;
        const int ready = ::epoll_wait(m_epoll.Get(), &event, 1, -1);
        --m_waitingThreads;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            LogMessage(VN_LOG_ERROR, "ProxyManager", "Event error.");
            break;
        }
        if (ready == 0 || event.data.u64 == kStopKey)
            continue;
        if (event.data.u64 == kSweepKey) {
            SweepIdle();
            continue;
        }
        StartThreadIfAllBusy();
        ServeReady(event.data.u64);
    }
    LogMessage(VN_LOG_INFO_STATUS, "ProxyManager", "Exit proxy thread.", ThreadId());
}

void CVnProxySocketManager::ServeReady(std::uint64_t id)
{
    ConnectionPtr connection;
    {
        std::lock_guard guard(m_lock);
        const auto found = m_connections.find(id);
        if (found != m_connections.end())
            connection = found->second;
    }
    if (!connection || !connection->Take())
        return;  // ended meanwhile, or the sweep closed it
    if (!connection->socket->OnReadable() || m_stopping || !Rearm(*connection))
        End(connection);
}

bool CVnProxySocketManager::Rearm(Connection& connection)
{
    connection.idleDeadline = Now() + std::chrono::nanoseconds(m_idleBound).count();
    // Under the lock that the thread taking it next (ServeReady, the sweep) takes first, so that
    // everything done here happens before what that thread does.
    std::lock_guard guard(m_lock);
    connection.state = State::Waiting;
    if (Watch(m_epoll.Get(), EPOLL_CTL_MOD, connection.socket->Handle(), connection.id, EPOLLIN | EPOLLONESHOT))
        return true;
    return !connection.Take();  // not watched: this thread ends it
}

void CVnProxySocketManager::End(const ConnectionPtr& connection)
{
    if (connection->socket->Handle() >= 0)
        ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_DEL, connection->socket->Handle(), nullptr);
    connection->socket->Close();
    std::lock_guard guard(m_lock);
    m_connections.erase(connection->id);
}

void CVnProxySocketManager::SweepIdle()
{
    std::uint64_t expirations = 0;
    [[maybe_unused]] auto got = ::read(m_sweepTimer.Get(), &expirations, sizeof expirations);
    std::vector<ConnectionPtr> idle;
    const std::int64_t now = Now();
    {
        std::lock_guard guard(m_lock);
        for (auto& [id, connection] : m_connections)
            if (connection->state.load() == State::Waiting && connection->idleDeadline.load() <= now && connection->Take())
                idle.push_back(connection);
        if (m_connections.size() == idle.size() || m_stopping) {
            const itimerspec stopped {};
            ::timerfd_settime(m_sweepTimer.Get(), 0, &stopped, nullptr);
            m_sweepArmed = false;
        }
        Watch(m_epoll.Get(), EPOLL_CTL_MOD, m_sweepTimer.Get(), kSweepKey, EPOLLIN | EPOLLONESHOT);
    }
    for (const ConnectionPtr& connection : idle) {
        LogMessage(VN_LOG_INFO, "ProxyManager", "Idle connection closed.");
        End(connection);
    }
}

// The sweep timer runs only while there are connections.
void CVnProxySocketManager::ArmSweepLocked()
{
    if (m_sweepArmed)
        return;
    const auto period = SweepPeriod(m_idleBound);
    itimerspec interval {};
    interval.it_interval.tv_sec = period.count() / 1000;
    interval.it_interval.tv_nsec = (period.count() % 1000) * 1000000;
    interval.it_value = interval.it_interval;
    m_sweepArmed = ::timerfd_settime(m_sweepTimer.Get(), 0, &interval, nullptr) == 0;
}
