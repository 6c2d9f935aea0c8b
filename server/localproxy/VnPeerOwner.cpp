#include "server/localproxy/VnPeerOwner.h"

#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr unsigned kTcpTimeWait = 6;

struct Endpoints {
    sockaddr_storage local {};
    sockaddr_storage peer {};
};

bool ReadEndpoints(int fd, Endpoints& ends)
{
    socklen_t length = sizeof ends.local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ends.local), &length) != 0)
        return false;
    length = sizeof ends.peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ends.peer), &length) != 0)
        return false;
    return ends.local.ss_family == ends.peer.ss_family &&
           (ends.local.ss_family == AF_INET || ends.local.ss_family == AF_INET6);
}

// Fills a socket id that names the client's socket: its source is our peer, its destination us.
void DescribeClientSocket(const Endpoints& ends, inet_diag_sockid& id)
{
    if (ends.local.ss_family == AF_INET) {
        const auto& peer = reinterpret_cast<const sockaddr_in&>(ends.peer);
        const auto& local = reinterpret_cast<const sockaddr_in&>(ends.local);
        id.idiag_sport = peer.sin_port;
        id.idiag_dport = local.sin_port;
        std::memcpy(id.idiag_src, &peer.sin_addr, sizeof peer.sin_addr);
        std::memcpy(id.idiag_dst, &local.sin_addr, sizeof local.sin_addr);
    } else {
        const auto& peer = reinterpret_cast<const sockaddr_in6&>(ends.peer);
        const auto& local = reinterpret_cast<const sockaddr_in6&>(ends.local);
        id.idiag_sport = peer.sin6_port;
        id.idiag_dport = local.sin6_port;
        std::memcpy(id.idiag_src, &peer.sin6_addr, sizeof peer.sin6_addr);
        std::memcpy(id.idiag_dst, &local.sin6_addr, sizeof local.sin6_addr);
    }
    id.idiag_if = 0;
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
}

class NetlinkSocket {
public:
    NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
    ~NetlinkSocket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::optional<uid_t> VnLoopbackPeerUid(int acceptedSocket)
{
    Endpoints ends;
    if (!ReadEndpoints(acceptedSocket, ends))
        return std::nullopt;

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message {};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = static_cast<__u8>(ends.local.ss_family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    // A socket in TIME_WAIT no longer names its owner (the kernel reports user 0 for it).
    message.request.idiag_states = ~0u & ~(1u << kTcpTimeWait);
    DescribeClientSocket(ends, message.request.id);

    NetlinkSocket netlink;
    if (netlink.fd() < 0)
        return std::nullopt;
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink.fd(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return std::nullopt;

    alignas(nlmsghdr) char reply[8192];
    const ssize_t length = ::recv(netlink.fd(), reply, sizeof reply, 0);
    if (length <= 0)
        return std::nullopt;
    int remaining = static_cast<int>(length);
    for (auto* header = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY)
            return std::nullopt;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        return static_cast<uid_t>(found->idiag_uid);
    }
    return std::nullopt;
}

bool VnIsOwnUsersConnection(int acceptedSocket)
{
    const auto owner = VnLoopbackPeerUid(acceptedSocket);
    return owner && *owner == ::geteuid();
}
