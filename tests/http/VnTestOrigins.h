// HTTP origins on 127.0.0.1 for the request engine's tests: a cpp-httplib server and a raw socket
// origin that answers with canned bytes (for bodies that end short, resets and stalls).
#pragma once

#include <httplib.h>
#include "tests/support/VnHttplibRunner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// An in-process cpp-httplib server on a port of the system's choice.
class VnHttplibOrigin {
public:
    VnHttplibOrigin()
    {
        m_port = m_runner.Start(m_server);
    }
    httplib::Server& Server() { return m_server; }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
    int Port() const { return m_port; }

private:
    httplib::Server m_server;
    int m_port = 0;
    vntest::HttplibRunner m_runner;
};

// Listens on 127.0.0.1 and serves each connection on a thread of its own: HEAD gets the response's
// header part (keeping the connection); any other request gets respond(), which writes raw bytes
// to the socket and says how the connection ends.
class VnRawOrigin {
public:
    enum class Ending { Close, Reset, Stall };
    using Responder = std::function<Ending(int socket)>;

    VnRawOrigin(std::string headHeaders, Responder respond)
        : m_headHeaders(std::move(headHeaders)), m_respond(std::move(respond))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 8);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_acceptor = std::thread([this] { Accept(); });
    }
    ~VnRawOrigin()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        m_acceptor.join();
        {
            std::lock_guard lock(m_lock);
            for (int socket : m_open)
                ::shutdown(socket, SHUT_RDWR);  // ends reads of connections still open
        }
        for (std::thread& connection : m_connections)
            connection.join();
        for (int socket : m_open)
            ::close(socket);
        ::close(m_listener);
    }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

private:
    static std::string ReadRequestHead(int socket)
    {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(socket, &c, 1, 0) == 1)
            head += c;
        return head;
    }

    void Accept()
    {
        for (;;) {
            const int socket = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (socket < 0)
                return;
            std::lock_guard lock(m_lock);
            m_open.push_back(socket);
            m_connections.emplace_back([this, socket] { Serve(socket); });
        }
    }

    void Serve(int socket)
    {
        for (;;) {
            const std::string head = ReadRequestHead(socket);
            if (head.empty())
                return;
            if (head.rfind("HEAD ", 0) == 0) {
                ::send(socket, m_headHeaders.data(), m_headHeaders.size(), MSG_NOSIGNAL);
                continue;
            }
            const Ending ending = m_respond(socket);
            if (ending == Ending::Reset) {  // closing with a zero linger time sends a reset
                linger hard {1, 0};
                ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                std::lock_guard lock(m_lock);
                ::close(socket);
                std::erase(m_open, socket);
            } else if (ending == Ending::Close) {
                ::shutdown(socket, SHUT_WR);  // the descriptor itself is closed by the destructor
            }
            return;
        }
    }

    std::string m_headHeaders;
    Responder m_respond;
    int m_listener = -1;
    int m_port = 0;
    std::mutex m_lock;
    std::vector<int> m_open;
    std::vector<std::thread> m_connections;
    std::thread m_acceptor;
};

// A port on 127.0.0.1 where nothing listens.
inline int VnRefusedPort()
{
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}
