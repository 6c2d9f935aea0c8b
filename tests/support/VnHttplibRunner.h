// Runs an in-process cpp-httplib server on a loopback port of the system's choice, on a thread of
// its own, and stops it again. Declare it after the server it runs, so that it ends first.
#pragma once

#include <httplib.h>

#include <atomic>
#include <thread>

namespace vntest {

class HttplibRunner {
public:
    HttplibRunner() = default;
    ~HttplibRunner()
    {
        if (!m_thread.joinable())
            return;
        m_server->stop();
        m_thread.join();
    }
    HttplibRunner(const HttplibRunner&) = delete;
    HttplibRunner& operator=(const HttplibRunner&) = delete;

    // Binds to 127.0.0.1 (or the loopback address given, "::1") and serves; returns the port once
    // the server listens.
    int Start(httplib::Server& server, const std::string& address = "127.0.0.1")
    {
        m_server = &server;
        const int port = server.bind_to_any_port(address);
        m_thread = std::thread([this] {
            m_server->listen_after_bind();
            m_ended = true;
        });
        // A stop before the server runs would be lost and leave the thread listening for good.
        while (!server.is_running() && !m_ended)
            std::this_thread::yield();
        return port;
    }

private:
    httplib::Server* m_server = nullptr;
    std::atomic<bool> m_ended {false};
    std::thread m_thread;
};

}  // namespace vntest
