#include "server/localproxy/VnProxySocketManager.h"

#include "server/host/VnLog.h"

#include <sys/syscall.h>
#include <unistd.h>

CVnProxySocketManager::~CVnProxySocketManager()
{
    if (!ClearAll())
        LogMessage(VN_LOG_INFO_STATUS, "CVnProxySocketManager::~CVnProxySocketManager()",
                   "Socket queue is not clean on exit.", static_cast<int>(::syscall(SYS_gettid)));
}

bool CVnProxySocketManager::AddSocket(std::unique_ptr<CVnProxySocket> socket)
{
    std::lock_guard guard(m_queueLock);
    RemoveFinished();
    CVnProxySocket* served = socket.get();
    m_queue.push_back(Entry {std::move(socket), std::thread()});
    m_queue.back().worker = std::thread([served] { served->Serve(); });
    return true;
}

std::size_t CVnProxySocketManager::GetCount()
{
    std::lock_guard guard(m_queueLock);
    RemoveFinished();
    return m_queue.size();
}

bool CVnProxySocketManager::ClearAll()
{
    std::list<Entry> ending;
    {
        std::lock_guard guard(m_queueLock);
        ending.swap(m_queue);
    }
    for (Entry& entry : ending)
        entry.socket->Stop();
    for (Entry& entry : ending)
        if (entry.worker.joinable())
            entry.worker.join();
    LogMessage(VN_LOG_INFO_STATUS, "CVnProxySocketManager::ClearAll()", "Socket queue is clean.",
               static_cast<int>(::syscall(SYS_gettid)));
    return true;
}

// Called with the queue lock held: joins the threads of connections that have ended.
void CVnProxySocketManager::RemoveFinished()
{
    for (auto entry = m_queue.begin(); entry != m_queue.end();) {
        if (!entry->socket->Finished()) {
            ++entry;
            continue;
        }
        if (entry->worker.joinable())
            entry->worker.join();
        entry = m_queue.erase(entry);
    }
}
