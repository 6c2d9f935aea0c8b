/*
 * Tells whether the program at the other end of an accepted TCP connection runs as the server's
 * own user. The accepted socket's two addresses are swapped to describe the client's end, and a
 * sock_diag request asks the kernel which user id owns that socket. The request lives on the
 * caller's stack, while the netlink descriptor and the sequence counter are shared by all threads
 * and used under one lock. A failure at any step becomes an empty result, then Unknown, and both
 * yes/no functions answer false for it.
 */
#include "server/localproxy/VnPeerOwner.h"


#include "platform/VnLog.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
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
    // getsockname has overwritten the length with the size it filled in (16 for IPv4), so it is
    // set back to the full buffer before the next call.
    length = sizeof ends.peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ends.peer), &length) != 0)
        return false;
    // One family then decides the cast for both addresses, so they must agree.
    return ends.local.ss_family == ends.peer.ss_family &&
           (ends.local.ss_family == AF_INET || ends.local.ss_family == AF_INET6);
}

// Fills a socket id that names the client's socket: its source is our peer, its destination us.
void DescribeClientSocket(const Endpoints& ends, inet_diag_sockid& id)
{
    if (ends.local.ss_family == AF_INET) {
        const auto& peer = reinterpret_cast<const sockaddr_in&>(ends.peer);
        const auto& local = reinterpret_cast<const sockaddr_in&>(ends.local);
        // Ports and addresses are copied in network byte order, as inet_diag expects them; no
        // ntohs here.
        id.idiag_sport = peer.sin_port;
        id.idiag_dport = local.sin_port;
        // An IPv4 address fills 4 of the field's 16 bytes. The rest has to be zero already, which
        // the caller's zero-initialised message provides.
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
    // No cookie is known for the client's socket, so the kernel is told to match by addresses and
    // ports alone.
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
}

// The kernel's socket table, asked over one netlink socket kept for the life of the process: a
// lookup then needs no descriptor of its own, so it still works when descriptors run short.
class SocketTable {
public:
    static SocketTable& Instance()
    {
        static SocketTable table;
        return table;
    }
    ~SocketTable()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    SocketTable(const SocketTable&) = delete;
    SocketTable& operator=(const SocketTable&) = delete;

    // The owner of the socket the request names; none when the table can't be asked or has no
    // such socket.
    template <typename Request>
    std::optional<uid_t> Owner(Request& message)
    {
        // Held from the send to the end of the receive: otherwise two threads could read each
        // other's answers, drop them for their sequence number and wait on.
        std::lock_guard guard(m_lock);
        // Opened by the first lookup. A failed open leaves -1 behind, so the next lookup tries
        // again.
        if (m_fd < 0)
            m_fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (m_fd < 0)
            return std::nullopt;
        message.header.nlmsg_seq = ++m_sequence;
        sockaddr_nl kernel {};
        // nl_pid stays 0, which addresses the kernel.
        kernel.nl_family = AF_NETLINK;
        if (::sendto(m_fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
            return std::nullopt;
        alignas(nlmsghdr) char reply[8192];
        for (;;) {
            const ssize_t length = ::recv(m_fd, reply, sizeof reply, 0);
            if (length <= 0)
                return std::nullopt;
            int remaining = static_cast<int>(length);
            for (auto* header = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(header, remaining);
                 header = NLMSG_NEXT(header, remaining)) {
                // If lookup 7 was sent but its recv was interrupted, its answer is still queued
                // when lookup 8 reads; 7 differs from 8, so the datagram is dropped and recv runs
                // again.
                if (header->nlmsg_seq != m_sequence)
                    break;  // the late answer of an earlier lookup
                // The kernel reports a socket it can't find as an NLMSG_ERROR message, which ends
                // here as no owner.
                if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY)
                    return std::nullopt;
                return static_cast<uid_t>(static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_uid);
            }
        }
    }

private:
    SocketTable() = default;
    std::mutex m_lock;
    int m_fd = -1;
    std::uint32_t m_sequence = 0;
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
    // Without NLM_F_DUMP the request asks for the one socket the id names, not for a listing.
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = static_cast<__u8>(ends.local.ss_family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    // A socket in TIME_WAIT no longer names its owner (the kernel reports user 0 for it).
    message.request.idiag_states = ~0u & ~(1u << kTcpTimeWait);
    DescribeClientSocket(ends, message.request.id);

    return SocketTable::Instance().Owner(message);
}

VnPeerOwnership VnCheckPeerOwnership(int acceptedSocket)
{
    const auto owner = VnLoopbackPeerUid(acceptedSocket);
    if (!owner)
        return VnPeerOwnership::Unknown;
    // Compares with the effective user id. For a server running as 1000, a client of user 1000 is
    // OwnUser, and one of root (0) is OtherUser.
    return *owner == ::geteuid() ? VnPeerOwnership::OwnUser : VnPeerOwnership::OtherUser;
}

bool VnAdmitLoopbackClient(int acceptedSocket, const char* tag)
{
    // Only a confirmed own user is admitted; Unknown is refused like another user. The descriptor
    // stays open either way, so closing a refused connection is left to the caller.
    const VnPeerOwnership ownership = VnCheckPeerOwnership(acceptedSocket);
    if (ownership == VnPeerOwnership::OwnUser)
        return true;
    // The record names the client's port, so that the refused program can be found.
    sockaddr_storage peer {};
    socklen_t length = sizeof peer;
    // Stays 0 in the record when the peer's address can't be read any more, as after the client
    // has gone.
    int port = 0;
    if (::getpeername(acceptedSocket, reinterpret_cast<sockaddr*>(&peer), &length) == 0)
        port = ntohs(peer.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(peer).sin6_port
                                                : reinterpret_cast<const sockaddr_in&>(peer).sin_port);
    const std::string record = std::string(ownership == VnPeerOwnership::OtherUser
                                               ? "Connection refused: the client belongs to another user of this machine"
                                               : "Connection refused: the owner of the client could not be looked up") +
                               " (client port " + std::to_string(port) + ").";
    LogMessage(VN_LOG_WARNING, tag, record.c_str());
    return false;
}

bool VnIsOwnUsersConnection(int acceptedSocket)
{
    // Gives the same answer as VnAdmitLoopbackClient but logs nothing, and Unknown also becomes
    // false.
    return VnCheckPeerOwnership(acceptedSocket) == VnPeerOwnership::OwnUser;
}
