// A plain client of a port on 127.0.0.1, for the local proxy's and the tunnels' tests and benchmark.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

// A connected socket, or -1 when nothing accepts on the port; receiveBuffer > 0 sets the socket's
// receive buffer (and so the window it offers) before it connects.
inline int VnConnectLoopback(int port, int receiveBuffer = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until count bytes have come, the peer closes, or nothing arrives for timeoutMs.
inline std::string VnReadAtLeast(int fd, std::size_t count, int timeoutMs = 5000)
{
    std::string got;
    char buffer[65536];
    while (got.size() < count) {
        pollfd wait {fd, POLLIN, 0};
        if (::poll(&wait, 1, timeoutMs) <= 0)
            break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}
