#include "server/localproxy/Socket.h"

#include "platform/VnLog.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Counts Handle objects, not open descriptors: a socket that was closed explicitly still counts
// until its last copy is destroyed.
std::atomic<unsigned> g_liveSockets {0};

// The ports of this process's own endpoints (all on 127.0.0.1) by kind, each with its count.
std::mutex g_endpointsLock;
// An entry exists only while its count is above zero, because VnTargetsOwnEndpoint tests for the
// key and not for the count.
std::map<std::pair<VnOwnEndpoint, std::uint16_t>, int> g_endpoints;

int NewStreamSocket(int family)
{
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw CSocketException("INVALID_SOCKET");
    return fd;
}

}  // namespace

// The descriptor shared by all copies of one socket.
struct CSocket::Handle {
    explicit Handle(int descriptor) : fd(descriptor) { ++g_liveSockets; }
    ~Handle()
    {
        CloseNow();
        --g_liveSockets;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    void CloseNow()
    {
        if (fd < 0)
            return;
        ::close(fd);
        // Marks the descriptor as gone, so that the destructor, or a second Close, does nothing.
        fd = -1;
    }
    int fd;
};

CSocket::CSocket() : handle_(std::make_shared<Handle>(NewStreamSocket(AF_INET))) {}

// Each call makes a new Handle that will close the descriptor, so pass a given descriptor here
// only once and share it afterwards by copying the CSocket.
CSocket::CSocket(int handle) : handle_(std::make_shared<Handle>(handle)) {}

CSocket::CSocket(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}

CSocket::~CSocket() = default;

unsigned CSocket::LiveCount() { return g_liveSockets.load(); }

int CSocket::GetHandle() const { return handle_ ? handle_->fd : 0; }

void CSocket::SetNoDelay() const
{
    const int one = 1;
    ::setsockopt(GetHandle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Since the copies share one Handle, all of them see -1 from GetHandle afterwards. The shutdown
// comes first because it acts on the connection itself, ending it even if another descriptor still
// refers to it.
void CSocket::Close()
{
    if (handle_ && handle_->fd >= 0) {
        ::shutdown(handle_->fd, SHUT_RDWR);
        handle_->CloseNow();
    }
}

// Asks the kernel how many bytes are queued, grows the block by that much and reads, until nothing
// is queued. With 300 bytes waiting and 50 more arriving during the read, the first pass takes 300
// and the second 50.
std::vector<std::uint8_t> CSocket::ReceiveBytes() const
{
    std::vector<std::uint8_t> block;
    const int fd = GetHandle();
    for (;;) {
        int pending = 0;
        if (::ioctl(fd, FIONREAD, &pending) != 0 || pending <= 0)
            break;
        const std::size_t old = block.size();
        block.resize(old + static_cast<std::size_t>(pending));
        // MSG_DONTWAIT keeps the read from blocking if the bytes reported by FIONREAD were taken
        // by another reader in between.
        const ssize_t got = ::recv(fd, block.data() + old, static_cast<std::size_t>(pending), MSG_DONTWAIT);
        // Cuts the block back to what really arrived: with 300 bytes expected and 120 read, the
        // 180 unused zero bytes are dropped. An error or end of stream drops the whole extension.
        block.resize(old + static_cast<std::size_t>(got > 0 ? got : 0));
        if (got <= 0)
            break;
    }
    return block;
}

long CSocket::SendBytes(const void* data, std::size_t length) const
{
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // would by default end the process.
    return ::send(GetHandle(), data, length, MSG_NOSIGNAL);
}

namespace {

// Tells a listener once that a send waits for its peer, and that the wait is over when it ends.
class PeerWait {
public:
    explicit PeerWait(CSocket::WaitListener* listener) : listener_(listener) {}
    ~PeerWait()
    {
        if (!waiting_)
            return;
        const int failure = errno;  // the caller reads why the send failed
        listener_->OnPeerWaitEnds();
        errno = failure;
    }
    PeerWait(const PeerWait&) = delete;
    PeerWait& operator=(const PeerWait&) = delete;
    void Begin()
    {
        // Only the first wait is reported, however often the send stalls, so the listener gets one
        // begin and one end at most. With no listener, waiting_ stays false and the destructor has
        // nothing to call.
        if (listener_ && !waiting_) {
            waiting_ = true;
            listener_->OnPeerWaitBegins();
        }
    }

private:
    CSocket::WaitListener* listener_;
    bool waiting_ = false;
};

}  // namespace

bool CSocket::SendAll(const void* data, std::size_t length, int stallTimeoutMs, WaitListener* listener) const
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Lives for the whole call, so its destructor reports the end of the wait on every return
    // path, success or failure.
    PeerWait wait(listener);
    while (length > 0) {
        // Never blocks in send, so the wait below bounds a peer that takes nothing.
        const ssize_t sent = ::send(GetHandle(), bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            bytes += sent;
            length -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            wait.Begin();
            pollfd waiter {GetHandle(), POLLOUT, 0};
            // The bound applies to each wait, not to the whole send: with 1000 ms, a peer that
            // takes a few bytes every 900 ms keeps the call going, while one that takes nothing
            // for 1000 ms ends it with ETIMEDOUT.
            const int ready = ::poll(&waiter, 1, stallTimeoutMs);
            if (ready < 0 && errno != EINTR)
                return false;
            if (ready == 0) {
                errno = ETIMEDOUT;
                return false;
            }
            if (waiter.revents & (POLLERR | POLLHUP | POLLNVAL))
                return false;
            continue;
        }
        return false;
    }
    return true;
}

// The base constructor has already created the socket, so if bind or listen fails and this throws,
// the base destructor closes it. Port 0 lets the system choose a free port, which GetPort then
// reads back.
CSocketServer::CSocketServer(Type type) : CSocket()
{
    const int fd = GetHandle();
    if (type == NonBlocking)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw CSocketException("INVALID_SOCKET");
    if (::listen(fd, SOMAXCONN) != 0)
        throw CSocketException("INVALID_SOCKET");
}

CVnOwnEndpointRegistration::CVnOwnEndpointRegistration(VnOwnEndpoint kind, std::uint16_t port) : m_kind(kind), m_port(port)
{
    std::lock_guard guard(g_endpointsLock);
    ++g_endpoints[{m_kind, m_port}];
}

// Two registrations of the same kind and port bring the count to 2; the first to go leaves 1 and
// the port still counts as our own, and the second removes the entry.
CVnOwnEndpointRegistration::~CVnOwnEndpointRegistration()
{
    std::lock_guard guard(g_endpointsLock);
    if (--g_endpoints[{m_kind, m_port}] <= 0)
        g_endpoints.erase({m_kind, m_port});
}

// The table is checked before the host is resolved, so a port that isn't ours costs no name
// lookup. The lock is released before getaddrinfo, which may take long and would otherwise hold up
// every registration.
bool VnTargetsOwnEndpoint(VnOwnEndpoint kind, const std::string& host, int port)
{
    if (port <= 0 || port > 65535)
        return false;
    {
        std::lock_guard guard(g_endpointsLock);
        if (g_endpoints.count({kind, static_cast<std::uint16_t>(port)}) == 0)
            return false;
    }
    // Connecting to the host must end on this machine's 127.0.0.1, where the endpoints listen.
    addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0)
        return false;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
    for (const addrinfo* candidate = found; candidate; candidate = candidate->ai_next) {
        in_addr_t address = 0;
        if (candidate->ai_family == AF_INET) {
            address = ntohl(reinterpret_cast<const sockaddr_in*>(candidate->ai_addr)->sin_addr.s_addr);
        } else if (const in6_addr& six = reinterpret_cast<const sockaddr_in6*>(candidate->ai_addr)->sin6_addr;
                   candidate->ai_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&six)) {
            // A mapped address carries its IPv4 part in bytes 12 to 15 in network order: 7f 00 00
            // 01 becomes 0x7f000001 after ntohl, which equals INADDR_LOOPBACK.
            std::memcpy(&address, &six.s6_addr[12], sizeof address);  // ::ffff:127.0.0.1 reaches 127.0.0.1
            address = ntohl(address);
        } else {
            continue;
        }
        if (address == INADDR_LOOPBACK || address == INADDR_ANY)
            return true;
    }
    return false;
}

namespace {

// One descriptor held back for the moment the process has none left: given up, it lets a pending
// connection be accepted and closed (instead of staying in the backlog and waking the listener
// again and again), then it is taken back.
class DescriptorReserve {
public:
    DescriptorReserve() { Take(); }
    ~DescriptorReserve()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    DescriptorReserve(const DescriptorReserve&) = delete;
    DescriptorReserve& operator=(const DescriptorReserve&) = delete;

    // Accepts one pending connection on the reserve and closes it; false when the reserve is
    // spent (descriptors still short since the last refusal).
    bool RefuseOne(int listener)
    {
        std::lock_guard guard(m_lock);
        if (m_fd < 0)
            Take();
        if (m_fd < 0)
            return false;
        ::close(m_fd);
        m_fd = -1;
        const int refused = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (refused >= 0)
            ::close(refused);
        Take();
        return true;
    }

private:
    void Take() { m_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

    std::mutex m_lock;
    int m_fd = -1;
};

// The reserve is opened on the first call, so that call has to come before descriptors run out;
// this is what ReserveDescriptor is for.
DescriptorReserve& Reserve()
{
    static DescriptorReserve reserve;
    return reserve;
}

}  // namespace

void CSocketServer::ReserveDescriptor() { Reserve(); }

// Interrupted calls are retried, and errors other than an empty backlog or a lack of descriptors
// throw. *shortOfDescriptors is only ever set to true, so the caller must initialise it to false.
std::optional<CSocket> CSocketServer::Accept(bool* shortOfDescriptors) const
{
    for (;;) {
        const int fd = ::accept4(GetHandle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            return CSocket(fd);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return std::nullopt;
        if (errno == EMFILE || errno == ENFILE) {
            const bool refused = Reserve().RefuseOne(GetHandle());
            LogMessage(VN_LOG_ERROR, "CSocketServer::Accept",
                       refused ? "Connection refused: the server has no descriptors left."
                               : "Connections wait: the server has no descriptors left.");
            if (shortOfDescriptors)
                *shortOfDescriptors = true;
            return std::nullopt;
        }
        throw CSocketException("Invalid Socket");
    }
}

std::uint16_t CSocketServer::GetPort() const
{
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    if (::getsockname(GetHandle(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    return 0;
}

namespace {

// Connects to the first address of the host that accepts; throws the resolver's or the
// connection's error number.
// Waits for a non-blocking connect to finish, at most timeoutMs, or until the cancel descriptor
// becomes readable; 0 or the error number.
int FinishConnect(int fd, int timeoutMs, int cancelFd)
{
    // Fixed once, so that interrupted polls use up the remaining time instead of starting the full
    // timeout again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return ETIMEDOUT;
        pollfd waits[2] = {{fd, POLLOUT, 0}, {cancelFd, POLLIN, 0}};
        const int ready = ::poll(waits, cancelFd >= 0 ? 2 : 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return errno;
        // Checked before the connection's own result, so a cancel wins even if the connect
        // finished at the same moment. The cancel descriptor isn't read here, so it stays readable
        // for other connects that watch it.
        if (cancelFd >= 0 && waits[1].revents != 0)
            return ECANCELED;
        if (waits[0].revents == 0)
            continue;
        // Writability only says that the attempt is over; SO_ERROR tells how it ended, with 0 for
        // a connection that was made.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            return errno;
        return error;
    }
}

// Tries the addresses in the resolver's order and returns the first that connects; if none does,
// the last address's error is thrown. The timeout applies to each address: two that don't answer
// take up to 120 s at 60000 ms each.
int ConnectTo(const std::string& host, int port, int timeoutMs, int cancelFd)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); status != 0)
        throw CSocketException(status == EAI_SYSTEM ? errno : status);
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
    int lastError = ECONNREFUSED;
    for (const addrinfo* candidate = found; candidate; candidate = candidate->ai_next) {
        // Non-blocking with a bound: a remote that doesn't answer holds up only this connect.
        const int fd = NewStreamSocket(candidate->ai_family);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        lastError = ::connect(fd, candidate->ai_addr, candidate->ai_addrlen) == 0 ? 0 : errno;
        if (lastError == EINPROGRESS)
            lastError = FinishConnect(fd, timeoutMs, cancelFd);
        if (lastError == 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        ::close(fd);
        // A cancel ends the whole attempt; any other error moves on to the next address.
        if (lastError == ECANCELED)
            break;
    }
    throw CSocketException(lastError);
}

}  // namespace

// The connection is made before the base is built, so a failure throws and no unconnected
// CSocketClient ever exists.
CSocketClient::CSocketClient(const std::string& host, int port, int timeoutMs, int cancelFd)
    : CSocket(ConnectTo(host, port, timeoutMs, cancelFd))
{
}
