#include "server/localproxy/Socket.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::atomic<unsigned> g_liveSockets {0};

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
        if (fd >= 0)
            ::close(fd);
        --g_liveSockets;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    int fd;
};

CSocket::CSocket() : handle_(std::make_shared<Handle>(NewStreamSocket(AF_INET))) {}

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

void CSocket::Close()
{
    if (handle_ && handle_->fd >= 0) {
        ::shutdown(handle_->fd, SHUT_RDWR);
        ::close(handle_->fd);
        handle_->fd = -1;
    }
}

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
        const ssize_t got = ::recv(fd, block.data() + old, static_cast<std::size_t>(pending), MSG_DONTWAIT);
        block.resize(old + static_cast<std::size_t>(got > 0 ? got : 0));
        if (got <= 0)
            break;
    }
    return block;
}

long CSocket::SendBytes(const void* data, std::size_t length) const
{
    return ::send(GetHandle(), data, length, MSG_NOSIGNAL);
}

bool CSocket::SendAll(const void* data, std::size_t length) const
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (length > 0) {
        const ssize_t sent = ::send(GetHandle(), bytes, length, MSG_NOSIGNAL);
        if (sent > 0) {
            bytes += sent;
            length -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd waiter {GetHandle(), POLLOUT, 0};
            if (::poll(&waiter, 1, -1) < 0 && errno != EINTR)
                return false;
            if (waiter.revents & (POLLERR | POLLHUP | POLLNVAL))
                return false;
            continue;
        }
        return false;
    }
    return true;
}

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

std::optional<CSocket> CSocketServer::Accept() const
{
    for (;;) {
        const int fd = ::accept4(GetHandle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            return CSocket(fd);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return std::nullopt;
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
int ConnectTo(const std::string& host, int port)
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
        const int fd = NewStreamSocket(candidate->ai_family);
        if (::connect(fd, candidate->ai_addr, candidate->ai_addrlen) == 0)
            return fd;
        lastError = errno;
        ::close(fd);
    }
    throw CSocketException(lastError);
}

}  // namespace

CSocketClient::CSocketClient(const std::string& host, int port) : CSocket(ConnectTo(host, port)) {}
