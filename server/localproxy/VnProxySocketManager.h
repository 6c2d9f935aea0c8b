// The connections of one local proxy. Each connection is served on a thread of its own, so a slow
// response never holds up the others and the number of connections is bounded only by the system.
// A connection that ends closes its descriptor at once and signals ReapHandle; its owner then calls
// ReapFinished, which joins the thread and frees the rest.
#pragma once

#include "server/localproxy/VnProxySocket.h"

#include <list>
#include <memory>
#include <mutex>
#include <thread>

class CVnProxySocketManager {
public:
    CVnProxySocketManager();
    virtual ~CVnProxySocketManager();
    CVnProxySocketManager(const CVnProxySocketManager&) = delete;
    CVnProxySocketManager& operator=(const CVnProxySocketManager&) = delete;

    // Serves a new connection on a thread of its own; false (the connection closed) when no
    // thread can be had.
    bool AddSocket(CSocket client, const CConfigData& configuration, OLE_HANDLE window);
    // Connections still open.
    std::size_t GetCount();
    // Ends every connection and waits for their threads.
    bool ClearAll();

    // Readable once a connection has ended.
    int ReapHandle() const { return m_reapEvent; }
    void ReapFinished();

private:
    struct Entry {
        std::unique_ptr<CVnProxySocket> socket;
        std::thread worker;
    };
    void RemoveFinished();

    int m_reapEvent = -1;
    std::mutex m_queueLock;
    std::list<Entry> m_queue;
};
