#include "server/http/ReceiveThreadWrapper.h"

#include "server/http/VnConduvaWITransceiver.h"
#include "server/http/VnQueueReadStream.h"

ReceiveThreadWrapper::ReceiveThreadWrapper() : m_transceiver(std::make_unique<CVnConduvaWITransceiver>()) {}

ReceiveThreadWrapper::~ReceiveThreadWrapper()
{
    TerminateReceiveThread();
    m_transceiver.reset();
}

void ReceiveThreadWrapper::SetDoneTarget(CVnQueueReadStream* target)
{
    std::lock_guard lock(m_targetLock);
    m_doneTarget = target;
}

void ReceiveThreadWrapper::DetachDoneTarget(const IDoneable* stream)
{
    {
        std::lock_guard lock(m_targetLock);
        if (m_doneTarget == nullptr || static_cast<const IDoneable*>(m_doneTarget) != stream)
            return;
        m_doneTarget = nullptr;
    }
    m_room.notify_all();
    // Nobody reads the body any more: end its transfer now instead of draining it from the peer.
    m_transceiver->CancelTransfer();
}

bool ReceiveThreadWrapper::StartReceiveThread(std::function<void()> body)
{
    std::lock_guard lock(m_threadLock);
    if (m_receiveThread.Joinable())  // an earlier thread that already ended by itself
        m_receiveThread.Join();
    m_receiving = true;
    const bool started = m_receiveThread.Start(
        [this, body = std::move(body)] {
            body();
            m_receiving = false;
        },
        kReceiveThreadStack);
    if (!started)
        m_receiving = false;
    return started;
}

void ReceiveThreadWrapper::ReaderHold(bool held)
{
    if (held) {
        ++m_readerHolds;
        return;
    }
    if (--m_readerHolds > 0 || !m_receiving)
        return;
    MarkTargetDone();  // wakes a receive path that waits for the reader
    m_transceiver->CancelTransfer();
}

void ReceiveThreadWrapper::TerminateReceiveThread()
{
    std::lock_guard lock(m_threadLock);
    if (!m_receiveThread.Joinable())
        return;
    MarkTargetDone();
    m_transceiver->CancelTransfer();
    m_receiveThread.Join();
}

bool ReceiveThreadWrapper::TargetHasRoomOrIsGone() const
{
    if (m_doneTarget == nullptr || m_doneTarget->IsDone())
        return true;
    std::int32_t available = 0;
    m_doneTarget->get_AvailableBytes(available);
    return available < kLowWater;
}

int ReceiveThreadWrapper::DeliverBlock(const std::uint8_t* data, std::int32_t count)
{
    std::unique_lock lock(m_targetLock);
    if (m_doneTarget == nullptr || m_doneTarget->IsDone())
        return 1;
    if (count > 0)
        m_doneTarget->WriteToQueue(data, 0, count);
    else
        m_doneTarget->Done(true);
    std::int32_t available = 0;
    m_doneTarget->get_AvailableBytes(available);
    if (available > kHighWater)
        m_room.wait(lock, [this] { return TargetHasRoomOrIsGone(); });
    return 0;
}

void ReceiveThreadWrapper::MarkTargetDone()
{
    {
        std::lock_guard lock(m_targetLock);
        if (m_doneTarget != nullptr)
            m_doneTarget->Done(true);
    }
    m_room.notify_all();
}

void ReceiveThreadWrapper::EndTarget(std::uint32_t error)
{
    {
        std::lock_guard lock(m_targetLock);
        if (m_doneTarget != nullptr && !m_doneTarget->IsDone()) {
            if (error != 0)
                m_doneTarget->DoneCut(error);
            else
                m_doneTarget->Done(true);
        }
    }
    m_room.notify_all();
}

void ReceiveThreadWrapper::NotifyRoom()
{
    { std::lock_guard lock(m_targetLock); }  // pairs with the waiter's check
    m_room.notify_all();
}
