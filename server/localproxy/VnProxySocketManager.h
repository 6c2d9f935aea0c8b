// The connections of one local proxy. Each connection is served on a thread of its own, so a slow
// response never holds up the others and the number of connections is bounded only by the system.
#pragma once

#include "server/localproxy/VnProxySocket.h"

#include <list>
#include <memory>
#include <mutex>
#include <thread>

class CVnProxySocketManager {
public:
    CVnProxySocketManager() = default;
    virtual ~CVnProxySocketManager();
    CVnProxySocketManager(const CVnProxySocketManager&) = delete;
    CVnProxySocketManager& operator=(const CVnProxySocketManager&) = delete;

    // Queues the socket and starts serving it.
    bool AddSocket(std::unique_ptr<CVnProxySocket> socket);
    // Connections still open.
    std::size_t GetCount();
    // Ends every connection and waits for their threads.
    bool ClearAll();

private:
    struct Entry {
        std::unique_ptr<CVnProxySocket> socket;
        std::thread worker;
    };
    void RemoveFinished();

    std::mutex m_queueLock;
    std::list<Entry> m_queue;
};
