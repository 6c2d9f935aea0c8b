/*
 * Runs the receiving of a response body, on its own thread or on the caller's, and passes the
 * blocks to a read stream, or to a sink once one is attached. DeliverBlock queues into the stream
 * and waits when the reader lags; with a sink it first empties the stream into it, then asks for
 * the switch to PumpToSink. FinishReceiving drains what is left and gives the sink its end status.
 * m_targetLock guards the stream pointer, the sink, m_bypassed and m_receiverActive; where both
 * locks are held, m_threadLock is taken first.
 */
#include "server/http/ReceiveThreadWrapper.h"

#include "server/http/VnBodySink.h"
#include "server/http/VnConduvaWITransceiver.h"
#include "server/http/VnQueueReadStream.h"
#include "server/http/VnTransferErrors.h"

#include <csignal>
#include <pthread.h>

ReceiveThreadWrapper::ReceiveThreadWrapper() : m_transceiver(std::make_unique<CVnConduvaWITransceiver>()) {}

ReceiveThreadWrapper::~ReceiveThreadWrapper()
{
    // The thread is joined before the transceiver goes, since the transfer it runs may still be
    // using it.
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
        // A late detach of an earlier stream must not end the transfer of the current one.
        if (m_doneTarget == nullptr || static_cast<const IDoneable*>(m_doneTarget) != stream)
            return;
        m_doneTarget = nullptr;
    }
    m_room.notify_all();
    // Nobody reads the body any more: end its transfer now instead of draining it from the peer.
    AbortSink();
    m_transceiver->CancelTransfer();
}

bool ReceiveThreadWrapper::StartReceiveThread(std::function<void()> body)
{
    std::lock_guard lock(m_threadLock);
    return StartThreadLocked([this, body = std::move(body)] {
        body();
        FinishReceiving();
    });
}

void ReceiveThreadWrapper::ReceiveHere(const std::function<void()>& body)
{
    {
        std::lock_guard lock(m_threadLock);
        BeginReceivingLocked();
    }
    body();
    FinishReceiving();
    // Cleared last, so that releasing the last reader hold during FinishReceiving still aborts the
    // sink.
    m_receiving = false;
}

void ReceiveThreadWrapper::BeginReceivingLocked()
{
    if (m_receiveThread.Joinable())  // an earlier thread that already ended by itself
        m_receiveThread.Join();
    m_receiving = true;
    std::lock_guard lock(m_targetLock);
    m_receiverActive = true;
}

bool ReceiveThreadWrapper::StartThreadLocked(std::function<void()> body)
{
    BeginReceivingLocked();
    const bool started = m_receiveThread.Start(
        [this, body = std::move(body)] {
            // A client that closes the pipe of a body early makes the next write fail with EPIPE;
            // the signal stays pending on this thread and goes with it.
            sigset_t closedPipe;
            sigemptyset(&closedPipe);
            sigaddset(&closedPipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &closedPipe, nullptr);
            body();
            m_receiving = false;
        },
        kReceiveThreadStack);
    if (!started) {
        m_receiving = false;
        std::lock_guard lock(m_targetLock);
        // Left set, it would make AttachSink count on a receive path that doesn't exist.
        m_receiverActive = false;
    }
    return started;
}

bool ReceiveThreadWrapper::AttachSink(const std::shared_ptr<CVnBodySink>& sink)
{
    std::lock_guard threads(m_threadLock);
    {
        std::lock_guard lock(m_targetLock);
        // One sink per body: a second is refused until TerminateReceiveThread clears the first.
        if (m_sink)
            return false;
        m_sink = sink;
        m_bypassed = 0;
        if (m_receiverActive) {  // the receive path switches at its next block
            m_room.notify_all();
            return true;
        }
    }
    // Receiving has ended: what the read stream holds still has to go.
    if (StartThreadLocked([this] { FinishReceiving(); }))
        return true;
    std::lock_guard lock(m_targetLock);
    m_sink.reset();
    return false;
}

std::shared_ptr<CVnBodySink> ReceiveThreadWrapper::Sink() const
{
    std::lock_guard lock(m_targetLock);
    return m_sink;
}

void ReceiveThreadWrapper::AbortSink()
{
    if (const std::shared_ptr<CVnBodySink> sink = Sink())
        sink->Abort();
}

bool ReceiveThreadWrapper::DrainTargetToSink(CVnBodySink& sink)
{
    constexpr std::int32_t kBlock = 256 * 1024;
    for (;;) {
        std::int32_t count = 0;
        std::unique_ptr<std::uint8_t[]> block;
        {
            std::lock_guard lock(m_targetLock);
            if (m_doneTarget == nullptr)
                return false;
            block = m_doneTarget->TakeQueued(kBlock, count);
        }
        if (count <= 0)
            return true;
        // Written outside m_targetLock, because the write may wait for the pipe's reader while
        // other threads need the lock.
        if (!sink.WriteAll(block.get(), static_cast<std::size_t>(count)))
            return false;
    }
}

std::uint32_t ReceiveThreadWrapper::PumpToSink()
{
    const std::shared_ptr<CVnBodySink> sink = Sink();
    // What the stream holds comes before what the transceiver has yet to deliver, so it is written
    // first.
    if (!sink || !DrainTargetToSink(*sink))
        return VnTransferError::kOperationCancelled;
    std::string rest;
    std::uint64_t moved = 0;
    const std::uint32_t error = m_transceiver->PumpBodyTo(sink->Descriptor(), rest, moved);
    sink->CountMoved(moved);
    // The rest follows the moved bytes and counts only when written in full: 1000000 moved and a
    // rest of 500 add 1000500 to m_bypassed, or 1000000 if this write fails.
    const bool restWritten = sink->WriteAll(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
    std::lock_guard lock(m_targetLock);
    m_bypassed += moved + (restWritten ? rest.size() : 0);
    return error;
}

void ReceiveThreadWrapper::FinishReceiving()
{
    std::shared_ptr<CVnBodySink> sink;
    {
        // Clearing the flag and reading the sink are one locked step. A sink attached before it is
        // seen here; one attached after it finds receiving ended, and AttachSink starts a thread
        // to drain the stream.
        std::lock_guard lock(m_targetLock);
        m_receiverActive = false;
        sink = m_sink;
    }
    if (!sink)
        return;
    const bool drained = DrainTargetToSink(*sink);
    // Given up: nobody holds the body any more, a re-execution ended it, or its reader closed the pipe.
    HRESULT hr = E_ABORT;
    std::uint32_t error = 0;
    {
        std::lock_guard lock(m_targetLock);
        if (drained && !sink->IsAborted() && !sink->ReaderGone() && m_doneTarget != nullptr)
            hr = m_doneTarget->EndStatus(static_cast<std::int64_t>(m_bypassed), error);
    }
    sink->Finish(hr, error);
}

void ReceiveThreadWrapper::ReaderHold(bool held)
{
    if (held) {
        ++m_readerHolds;
        return;
    }
    // Only the release of the last hold ends a running transfer: with two holds, the first release
    // leaves 1 and changes nothing.
    if (--m_readerHolds > 0 || !m_receiving)
        return;
    AbortSink();
    MarkTargetDone();  // wakes a receive path that waits for the reader
    m_transceiver->CancelTransfer();
}

void ReceiveThreadWrapper::TerminateReceiveThread()
{
    std::lock_guard lock(m_threadLock);
    if (m_receiveThread.Joinable()) {
        // These three calls come before the join, since each ends something the thread may be
        // waiting in: a write to the sink, the wait for room in DeliverBlock, or the transfer
        // itself. Without them the join could block.
        AbortSink();
        MarkTargetDone();
        m_transceiver->CancelTransfer();
        m_receiveThread.Join();
    }
    std::lock_guard target(m_targetLock);  // the next body starts without a sink
    m_sink.reset();
    m_bypassed = 0;
}

// Called with m_targetLock held. An attached sink also ends the wait, because the stream is then
// drained into it and not by the reader.
bool ReceiveThreadWrapper::TargetHasRoomOrIsGone() const
{
    if (m_doneTarget == nullptr || m_doneTarget->IsDone() || m_sink)
        return true;
    std::int32_t available = 0;
    m_doneTarget->get_AvailableBytes(available);
    return available < kLowWater;
}

// Returns 0 when the stream took the block, 1 when it could not be delivered, and kSwitchToSink
// when it went to the sink. A count of 0 or less marks the stream as done.
int ReceiveThreadWrapper::DeliverBlock(const std::uint8_t* data, std::int32_t count)
{
    std::unique_lock lock(m_targetLock);
    if (m_doneTarget == nullptr || m_doneTarget->IsDone())
        return 1;
    if (m_sink && count > 0) {  // the block goes after what the stream holds; the pump takes the rest
        const std::shared_ptr<CVnBodySink> sink = m_sink;
        // DrainTargetToSink takes this lock itself.
        lock.unlock();
        if (!DrainTargetToSink(*sink) || !sink->WriteAll(data, static_cast<std::size_t>(count)))
            return 1;
        lock.lock();
        m_bypassed += static_cast<std::uint64_t>(count);
        return kSwitchToSink;
    }
    if (count > 0)
        m_doneTarget->WriteToQueue(data, 0, count);
    else
        m_doneTarget->Done(true);
    std::int32_t available = 0;
    m_doneTarget->get_AvailableBytes(available);
    // The wait starts above kHighWater, but for a lagging reader it ends only below kLowWater.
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
        // A stream that is already done keeps its first ending; a later error does not replace it.
        if (m_doneTarget != nullptr && !m_doneTarget->IsDone()) {
            if (error != 0)
                m_doneTarget->DoneCut(error);
            else
                m_doneTarget->Done(true);
        }
    }
    m_room.notify_all();
}

// Without passing through the lock, the notification could fall between a waiter's check and its
// wait and be lost, leaving the receive path asleep although there is room.
void ReceiveThreadWrapper::NotifyRoom()
{
    { std::lock_guard lock(m_targetLock); }  // pairs with the waiter's check
    m_room.notify_all();
}
