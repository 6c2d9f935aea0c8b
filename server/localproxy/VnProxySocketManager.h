// The connections of one local proxy, served by a bounded pool of threads. A connection waiting
// for its client holds no thread: it waits in an epoll set, and a thread of the pool takes it
// when bytes arrive, serves what they complete (a whole exchange, or several pipelined ones) and
// puts it back. Threads are started as they are needed, up to kMaxThreads (VN_LOCALPROXY_THREADS
// overrides it), and stay for the proxy's life; with every thread busy, ready connections wait
// for the next free one. A thread waiting for a client that takes nothing of its answer doesn't
// count against that bound, so such clients can't hold up the others; threads in all stay within
// kThreadCeilingFactor times the bound. Idle connections are closed by a sweep on a timer.
#pragma once

#include "platform/VnFileSystem.h"
#include "server/localproxy/VnProxySocket.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

class CVnProxySocketManager : private CSocket::WaitListener {
public:
    // The most threads one proxy serves its connections with, not counting those that wait for a
    // client (or a tunnel's remote) to take bytes.
    static constexpr int kMaxThreads = 32;
    // Threads in all, waiting ones included, are at most this many times the bound above.
    static constexpr int kThreadCeilingFactor = 4;

    CVnProxySocketManager();
    virtual ~CVnProxySocketManager();
    CVnProxySocketManager(const CVnProxySocketManager&) = delete;
    CVnProxySocketManager& operator=(const CVnProxySocketManager&) = delete;

    // Takes a new connection; false (the connection closed) when it can't be served.
    bool AddSocket(CSocket client, const CConfigData& configuration, OLE_HANDLE window);
    // Connections still open.
    std::size_t GetCount();
    // Ends every connection and waits for every thread; the manager takes no connection after it.
    bool ClearAll();

private:
    enum class State { Waiting, Busy };
    struct Connection {
        std::uint64_t id = 0;
        std::unique_ptr<CVnProxySocket> socket;
        std::atomic<State> state {State::Waiting};
        std::atomic<std::int64_t> idleDeadline {0};  // steady clock, nanoseconds
        // Waiting -> Busy; false when another thread took it first.
        bool Take();
    };
    using ConnectionPtr = std::shared_ptr<Connection>;

    void OnPeerWaitBegins() override;
    void OnPeerWaitEnds() override;
    void WorkerLoop();
    bool StartThreadLocked();  // under m_lock
    void StartThreadIfAllBusy();
    void ServeReady(std::uint64_t id);
    // Back into the epoll set, waiting for its client until the idle bound.
    bool Rearm(Connection& connection);
    void End(const ConnectionPtr& connection);
    void SweepIdle();
    void ArmSweepLocked();  // under m_lock

    CVnFileDescriptor m_epoll;
    CVnFileDescriptor m_stopEvent;
    CVnFileDescriptor m_sweepTimer;
    std::chrono::milliseconds m_idleBound;
    int m_threadLimit;
    int m_threadCeiling;
    int m_sendBound;
    std::atomic<bool> m_stopping {false};
    std::atomic<int> m_waitingThreads {0};

    std::mutex m_lock;  // the connections, the threads and the sweep timer's state
    std::uint64_t m_nextId = 0;
    std::unordered_map<std::uint64_t, ConnectionPtr> m_connections;
    std::vector<std::thread> m_threads;
    int m_peerWaits = 0;  // threads waiting for a peer to take bytes
    bool m_sweepArmed = false;
};
