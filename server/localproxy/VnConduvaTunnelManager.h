// Serves every tunnel of the process: an accept thread takes the local clients, each gets a remote
// connection of its own (opened on a thread of its own, so a remote that doesn't answer holds up
// nobody else), and a relay thread copies bytes both ways for every link. Readiness comes from
// epoll, so the number of links is not bounded by a wait call, and a slow destination only holds
// up its own direction. An end of data is passed on; a link ends when both directions have ended.
#pragma once

#include "server/localproxy/Socket.h"
#include "server/localproxy/VnTunnelEndpoint.h"

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CVnConduvaTunnelManager {
public:
    static CVnConduvaTunnelManager& GetInstance();
    ~CVnConduvaTunnelManager();
    CVnConduvaTunnelManager(const CVnConduvaTunnelManager&) = delete;
    CVnConduvaTunnelManager& operator=(const CVnConduvaTunnelManager&) = delete;

    // Starts taking local clients for the endpoint; -1 when it has neither end.
    int AddEndpoint(CVnTunnelEndpoint* endpoint);
    // Stops taking clients for the endpoint and ends its link; returns once no thread uses it.
    void RemoveEndpoint(CVnTunnelEndpoint* endpoint);
    // Relays between a client that asked a local proxy for a tunnel and its remote connection,
    // until both sides end or EndLinksOf(owner) is called; false when the link can't be taken.
    bool AddOwnedLink(const void* owner, CSocket local, std::unique_ptr<CWinInetConnect> connection);
    // Ends the owner's links; returns once the relay thread no longer uses them.
    void EndLinksOf(const void* owner);

    std::size_t LinkCount();
    // True while the accept or the relay thread runs; both end (and have logged their end) once
    // no tunnel is left.
    bool ThreadsRunning();

    // Bytes held for one direction before reading from its source pauses.
    static constexpr std::size_t kDirectionBuffer = 256 * 1024;

private:
    CVnConduvaTunnelManager();
    struct Link;
    struct Side;
    struct Connector;

    void AcceptLoop();
    void AcceptClients(CVnTunnelEndpoint* endpoint);
    void StartConnector(CVnTunnelEndpoint* endpoint, CSocket local, VnTunnelConnectionRequest request);
    void JoinFinishedConnectors();
    void AddLinkLocked(std::uint64_t endpointId, CVnTunnelEndpoint* endpoint, CSocket local,
                       std::unique_ptr<CWinInetConnect> connection);
    bool InsertLinkLocked(CVnTunnelEndpoint* endpoint, const void* owner, CSocket local,
                          std::unique_ptr<CWinInetConnect> connection);
    // Marks the links that fulfil the predicate as released and waits until the relay closed them.
    template <typename Predicate>
    void ReleaseLinksLocked(std::unique_lock<std::mutex>& guard, Predicate predicate);
    void RelayLoop();
    void RegisterNewLinks();
    void ServeSide(Side& side, std::uint32_t events);
    // Moves what the source has to the destination, as far as the destination's buffer allows;
    // false when the link is to close.
    bool Relay(Side& source, Side& destination);
    void EndSource(Side& source, Side& destination);
    void PassEndOfData(Side& destination, const Side& source);
    void UpdateInterest(Link& link);
    void CloseLink(Link& link);
    void RemoveClosedLinks();
    void EnsureThread(std::thread& thread, bool& running, void (CVnConduvaTunnelManager::*loop)(), const char* tag,
                      const char* message);
    static void Wake(int eventFd);

    std::mutex m_lock;                 // endpoints, links, thread states
    std::condition_variable m_changed; // a link ended
    std::vector<CVnTunnelEndpoint*> m_endpoints;
    std::list<std::unique_ptr<Link>> m_links;
    std::list<std::unique_ptr<Connector>> m_connectors;
    bool m_acceptRunning = false;
    bool m_relayRunning = false;
    bool m_stopping = false;
    std::thread m_acceptThread;
    std::thread m_relayThread;
    int m_acceptWake = -1;
    int m_relayWake = -1;
    int m_connectCancel = -1;  // written when the manager ends: connects in progress give up
    int m_acceptPoll = -1;
    int m_relayPoll = -1;
};
