// A short SOCKS5 server on a loopback port for the end-to-end tests (no sshd runs here): no
// authentication, the CONNECT command to an IPv4 address, an IPv6 address or a name, then the
// bytes relayed both ways. It counts the connections it made for its clients.
#pragma once

#include "tests/e2e/VnEndToEndSupport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vne2e {

// One thread accepts clients and each client gets a relay thread of its own, which does the SOCKS5
// handshake and then copies bytes. Descriptors of both ends stay in m_open until the destructor
// closes them, after every thread has been joined.
class Socks5Server {
public:
    Socks5Server()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Port 0 means there is nothing to accept on: no thread is started, which is why the
        // destructor asks joinable() first.
        m_port = ListenOnLoopback(m_listener, 16);
        if (m_port != 0)
            m_acceptor = std::thread([this] { Accept(); });
    }
    ~Socks5Server()
    {
        // Set before the lock is taken below: a relay that lists its target after the shutdown
        // loop then sees the flag and doesn't enter poll().
        m_stopping = true;
        ::shutdown(m_listener, SHUT_RDWR);  // wakes accept()
        if (m_acceptor.joinable())
            m_acceptor.join();
        {
            std::lock_guard guard(m_lock);
            for (const int fd : m_open)
                ::shutdown(fd, SHUT_RDWR);
        }
        // Joined without m_lock, since a relay takes that lock as it ends. The list can't grow any
        // more, as the acceptor is already joined.
        for (std::thread& relay : m_relays)
            relay.join();
        for (const int fd : m_open)
            ::close(fd);
        ::close(m_listener);
    }
    Socks5Server(const Socks5Server&) = delete;
    Socks5Server& operator=(const Socks5Server&) = delete;

    int Port() const { return m_port; }
    int Connections() const { return m_connections; }

private:
    void Accept()
    {
        while (!m_stopping) {
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            std::lock_guard guard(m_lock);
            m_open.push_back(client);
            m_relays.emplace_back([this, client] { Serve(client); });
        }
    }

    // A stream may deliver 4 bytes as 1 and then 3, so it reads on until the count is full. End of
    // stream and errors both give false; a count of 0 succeeds without reading.
    static bool ReadExactly(int fd, void* buffer, std::size_t count)
    {
        auto* at = static_cast<std::uint8_t*>(buffer);
        for (std::size_t done = 0; done < count;) {
            const ssize_t got = ::read(fd, at + done, count - done);
            if (got <= 0)
                return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

    // One blocking send; a short count is treated as failure. MSG_NOSIGNAL turns a vanished peer
    // into an error instead of a SIGPIPE that would end the test process.
    static bool WriteAll(int fd, const std::uint8_t* data, std::size_t count)
    {
        return ::send(fd, data, count, MSG_NOSIGNAL) == static_cast<ssize_t>(count);
    }

    // The target of a CONNECT request, connected; -1 when the request is not one or fails.
    int ConnectTarget(int client)
    {
        std::uint8_t greeting[2];
        if (!ReadExactly(client, greeting, 2) || greeting[0] != 5)
            return -1;
        // The offered methods must be consumed, or the request would be read from the wrong
        // offset.
        std::vector<std::uint8_t> methods(greeting[1]);
        const std::uint8_t noAuthentication[] = {5, 0};
        if (!ReadExactly(client, methods.data(), methods.size()) || !WriteAll(client, noAuthentication, 2))
            return -1;
        std::uint8_t request[4];
        if (!ReadExactly(client, request, 4) || request[0] != 5 || request[1] != 1)
            return -1;
        // Zero-filled and one byte longer than the longest name (255), so a name read without a
        // terminator still ends in one.
        char host[256] = {};
        if (request[3] == 1) {
            std::uint8_t raw[4];
            if (!ReadExactly(client, raw, 4))
                return -1;
            ::inet_ntop(AF_INET, raw, host, sizeof(host));
        } else if (request[3] == 4) {
            std::uint8_t raw[16];
            if (!ReadExactly(client, raw, 16))
                return -1;
            ::inet_ntop(AF_INET6, raw, host, sizeof(host));
        } else if (request[3] == 3) {
            std::uint8_t length = 0;
            if (!ReadExactly(client, &length, 1) || !ReadExactly(client, host, length))
                return -1;
        } else {
            return -1;
        }
        std::uint8_t portBytes[2];
        if (!ReadExactly(client, portBytes, 2))
            return -1;
        // High byte first: 31 and 144 give 31 * 256 + 144 = 8080.
        const std::string port = std::to_string(portBytes[0] << 8 | portBytes[1]);
        // The family is left open, so IPv4, IPv6 and names all go through the same lookup.
        addrinfo hints {};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        int target = -1;
        if (::getaddrinfo(host, port.c_str(), &hints, &found) == 0) {
            target = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(target, found->ai_addr, found->ai_addrlen) != 0) {
                ::close(target);
                target = -1;
            }
            ::freeaddrinfo(found);
        }
        // Code 0 reports success, 5 a failed lookup or connect; the bound address and port are
        // sent as zeros.
        const std::uint8_t reply[] = {5, static_cast<std::uint8_t>(target < 0 ? 5 : 0), 0, 1, 0, 0, 0, 0, 0, 0};
        WriteAll(client, reply, sizeof(reply));
        if (target >= 0)
            ++m_connections;
        return target;
    }

    void Serve(int client)
    {
        const int target = ConnectTarget(client);
        if (target >= 0) {
            {
                std::lock_guard guard(m_lock);
                m_open.push_back(target);
            }
            pollfd ends[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
            char buffer[16384];
            // No timeout is needed, because the destructor's shutdown wakes the poll.
            while (!m_stopping && ::poll(ends, 2, -1) > 0) {
                // The client goes first when both ends are ready; the target's bytes stay readable
                // and the next poll returns at once.
                const int from = (ends[0].revents & (POLLIN | POLLHUP | POLLERR)) ? 0 : 1;
                const ssize_t got = ::read(ends[from].fd, buffer, sizeof(buffer));
                if (got <= 0 || !WriteAll(ends[1 - from].fd, reinterpret_cast<std::uint8_t*>(buffer),
                                          static_cast<std::size_t>(got)))
                    break;
            }
        }
        std::lock_guard guard(m_lock);
        ::shutdown(client, SHUT_RDWR);
        if (target >= 0)
            ::shutdown(target, SHUT_RDWR);
        // Closed when the server stops, so that no descriptor number is reused while listed.
    }

    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping {false};
    std::atomic<int> m_connections {0};
    std::mutex m_lock;
    // Clients and connected targets, guarded by m_lock.
    std::vector<int> m_open;
    std::vector<std::thread> m_relays;
    std::thread m_acceptor;
};

}  // namespace vne2e
