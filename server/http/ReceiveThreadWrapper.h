// What a request, its result and the result's read stream share: the transceiver and the receive
// thread that fills the read stream. The last holder to let go stops and joins the thread.
#pragma once

#include "server/http/VnSmallStackThread.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class CVnBodySink;
class CVnConduvaWITransceiver;
class CVnQueueReadStream;
class IDoneable;

class ReceiveThreadWrapper {
public:
    // A read stream holds at most this many body bytes before the receive thread waits for the
    // reader; it goes on once the reader has taken the stream below kLowWater.
    static constexpr std::int32_t kHighWater = 1024 * 1024;
    static constexpr std::int32_t kLowWater = 512 * 1024;
    // The receive thread moves blocks of a few KiB from curl to the stream; sanitizers need
    // several times the stack of a normal build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    static constexpr std::size_t kReceiveThreadStack = 4 * 1024 * 1024;
#else
    static constexpr std::size_t kReceiveThreadStack = 512 * 1024;
#endif

    // DeliverBlock's answer once a sink was attached: the receive path goes on with PumpToSink.
    static constexpr int kSwitchToSink = 2;

    ReceiveThreadWrapper();
    virtual ~ReceiveThreadWrapper();
    ReceiveThreadWrapper(const ReceiveThreadWrapper&) = delete;
    ReceiveThreadWrapper& operator=(const ReceiveThreadWrapper&) = delete;

    CVnConduvaWITransceiver& Transceiver() { return *m_transceiver; }

    void SetDoneTarget(CVnQueueReadStream* target);
    // Called by a stream that goes away; only clears the target when it is that stream.
    void DetachDoneTarget(const IDoneable* stream);

    // Starts the receive thread; false when it can't be started.
    bool StartReceiveThread(std::function<void()> body);
    // Runs a receive path on the calling thread instead of a thread of its own.
    void ReceiveHere(const std::function<void()>& body);
    // Marks the target done, ends a transfer still in progress and joins the thread.
    void TerminateReceiveThread();

    // The result and its read stream report here whether a client holds them. Once no client
    // holds either, nobody can read the body any more: a body still arriving is cancelled.
    void ReaderHold(bool held);

    // The receive path: appends a block to the target, waiting while the reader lags more than
    // kHighWater behind. Returns 1 when the target is gone or done (receiving should stop), else 0.
    int DeliverBlock(const std::uint8_t* data, std::int32_t count);
    void MarkTargetDone();
    // The receive path ended: the target is done, and cut with the transfer error when the body
    // failed before its end.
    void EndTarget(std::uint32_t error);
    // The reader took bytes: a waiting receive path may go on.
    void NotifyRoom();

    // The rest of the body goes to the sink instead of the read stream: the receive thread
    // switches at its next block, or, once receiving has ended, a thread drains what the stream
    // holds. Whoever serves the sink finishes it with the body's outcome. False when a sink was
    // attached to this body already or no thread could be started.
    bool AttachSink(const std::shared_ptr<CVnBodySink>& sink);
    // The receive path after kSwitchToSink: moves the rest of the exchange's body to the sink;
    // returns the transfer's result.
    std::uint32_t PumpToSink();

private:
    bool TargetHasRoomOrIsGone() const;
    bool StartThreadLocked(std::function<void()> body);  // under m_threadLock
    void BeginReceivingLocked();                         // under m_threadLock
    std::shared_ptr<CVnBodySink> Sink() const;
    void AbortSink();
    // Moves what the read stream holds to the sink; false when the sink took no more.
    bool DrainTargetToSink(CVnBodySink& sink);
    // The receive thread's last step: a sink attached meanwhile gets the rest and the outcome.
    void FinishReceiving();

    std::unique_ptr<CVnConduvaWITransceiver> m_transceiver;
    mutable std::mutex m_targetLock;
    std::condition_variable m_room;
    CVnQueueReadStream* m_doneTarget = nullptr;
    std::mutex m_threadLock;
    CVnSmallStackThread m_receiveThread;
    std::atomic<bool> m_receiving {false};  // a receive thread runs its body
    std::atomic<int> m_readerHolds {0};
    // Under m_targetLock: a thread runs the receive path and will serve a sink attached now;
    // the body's sink, and how many of its bytes bypassed the read stream.
    bool m_receiverActive = false;
    std::shared_ptr<CVnBodySink> m_sink;
    std::uint64_t m_bypassed = 0;
};
