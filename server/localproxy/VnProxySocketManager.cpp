#include "server/localproxy/VnProxySocketManager.h"

#include "platform/VnLog.h"

#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

CVnProxySocketManager::CVnProxySocketManager() : m_reapEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (m_reapEvent < 0)
        throw CSocketException("INVALID_SOCKET");
}

CVnProxySocketManager::~CVnProxySocketManager()
{
    if (!ClearAll())
        LogMessage(VN_LOG_INFO_STATUS, "CVnProxySocketManager::~CVnProxySocketManager()",
                   "Socket queue is not clean on exit.", static_cast<int>(::syscall(SYS_gettid)));
    ::close(m_reapEvent);
}

bool CVnProxySocketManager::AddSocket(CSocket client, const CConfigData& configuration, OLE_HANDLE window)
{
    const int reap = m_reapEvent;
    auto socket = std::make_unique<CVnProxySocket>(std::move(client), configuration, window, [reap] {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(reap, &one, sizeof one);
    });
    std::lock_guard guard(m_queueLock);
    RemoveFinished();
    CVnProxySocket* served = socket.get();
    try {
        std::thread worker([served] { served->Serve(); });
        m_queue.push_back(Entry {std::move(socket), std::move(worker)});
    } catch (const std::system_error&) {
        LogMessage(VN_LOG_ERROR, "ProxyObject", "Connection refused: no thread could be started for it.");
        return false;  // the socket and its connection end here
    }
    return true;
}

void CVnProxySocketManager::ReapFinished()
{
    std::uint64_t count;
    [[maybe_unused]] auto got = ::read(m_reapEvent, &count, sizeof count);
    std::lock_guard guard(m_queueLock);
    RemoveFinished();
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
