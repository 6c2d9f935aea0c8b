// An echo origin on 127.0.0.1 for the tunnel tests, and a check that a peer closed a connection.
#pragma once

#include "server/localproxy/Socket.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vntest {

// An origin that answers every connection by echoing what it receives, prefixed once with a
// greeting that names the connection, so tests can tell connections apart.
class EchoServer {
public:
    EchoServer() : listener_(CSocketServer::Blocking)
    {
        thread_ = std::thread([this] { Run(); });
    }
    ~EchoServer()
    {
        stop_ = true;
        ::shutdown(listener_.GetHandle(), SHUT_RDWR);
        thread_.join();
        DropConnections();  // a tunnel may still hold its remote connection open
        for (auto& worker : workers_)
            worker.join();
    }
    int port() const { return listener_.GetPort(); }
    int connections() const { return count_.load(); }
    // Closes every connection the server holds, as a remote host that goes away.
    void DropConnections()
    {
        std::lock_guard guard(lock_);
        for (int fd : open_)
            ::shutdown(fd, SHUT_RDWR);
    }

private:
    void Run()
    {
        while (!stop_) {
            const int fd = ::accept(listener_.GetHandle(), nullptr, nullptr);
            if (fd < 0)
                return;
            // Counted once on the list: a test that saw the count can drop the connection.
            std::lock_guard guard(lock_);
            open_.push_back(fd);
            const int number = ++count_;
            workers_.emplace_back([this, fd, number] { Serve(fd, number); });
        }
    }

    void Serve(int fd, int number)
    {
        const std::string hello = "conn" + std::to_string(number) + ":";
        ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        char buffer[65536];
        for (bool open = true; open;) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            open = got > 0;
            for (ssize_t sent = 0; open && sent < got;) {
                const ssize_t n = ::send(fd, buffer + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
                open = n > 0;
                sent += n;
            }
        }
        // Off the list before the number can be reused by another descriptor.
        std::lock_guard guard(lock_);
        open_.erase(std::find(open_.begin(), open_.end(), fd));
        ::close(fd);
    }

    CSocketServer listener_;
    std::atomic<bool> stop_ {false};
    std::atomic<int> count_ {0};
    std::mutex lock_;
    std::vector<int> open_;
    std::thread thread_;
    std::vector<std::thread> workers_;
};

inline bool ClosedByPeer(int fd)
{
    pollfd wait {fd, POLLIN, 0};
    char byte;
    return ::poll(&wait, 1, 5000) == 1 && ::recv(fd, &byte, 1, 0) <= 0;
}

}  // namespace vntest
