// The stream a client reads a response body from; the request's receive thread fills it.
#pragma once

#include "server/http/IDoneable.h"
#include "server/http/VnQueueCustomStream.h"
#include "server/idl/VnClientEvents.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

class CVnBodySink;
class ReceiveThreadWrapper;

class CVnQueueReadStream : public CVnQueueCustomStream, public IDoneable, public IVnClientHoldObserver {
public:
    CVnQueueReadStream() = default;
    ~CVnQueueReadStream() override;

    HRESULT get_CanRead(std::int8_t& canRead) override;
    HRESULT get_CanWrite(std::int8_t& canWrite) override;
    HRESULT get_AvailableBytes(std::int32_t& available) override;
    // Fails with E_ABORT when the caller's call is given up while it waits.
    HRESULT Read(std::int32_t maximumCount, VnBytes& data) override;
    std::optional<HRESULT> ReadIfReady(std::int32_t maximumCount, VnBytes& data) override;
    HRESULT Write(const VnBytes& data, std::int32_t startIndex, std::int32_t writeCount,
                  std::int32_t& written) override;

    std::int32_t WriteToQueue(const std::uint8_t* data, std::int32_t startIndex, std::int32_t count) override;
    // Waits until data is queued or the stream is done (or the call the thread serves is given up).
    // Reports -1 as the count when the stream ended with fewer bytes read than the producer
    // announced, or ended cut.
    std::unique_ptr<std::uint8_t[]> ReadFromQueue(std::int32_t maximumCount, std::int32_t* count) override;

    void Done(bool done) override;
    // Done, and the body failed before its end (the transfer broke off or timed out): the last
    // read reports it like a body short of its announced length, with the transfer error as the
    // call's error information.
    void DoneCut(std::uint32_t transferError = 0);
    bool IsDone() const { return m_done.load(); }
    void SetExpectedLength(std::int64_t length);
    void AttachProducer(std::shared_ptr<ReceiveThreadWrapper> producer);
    // Makes the stream ready for the next body: open, empty, nothing announced, nothing read.
    void Reopen();

    // The rest of the body through a pipe (the producer's receive path writes it).
    HRESULT OpenReadDescriptor(CVnFileDescriptor& descriptor) override;
    HRESULT GetReadOutcome(std::int64_t& length) override;
    // Queued bytes without waiting; count 0 when none.
    std::unique_ptr<std::uint8_t[]> TakeQueued(std::int32_t maximumCount, std::int32_t& count);
    // Once done: what the last Read reports when `bypassed` bytes of the body went past the queue
    // (S_OK, or VN_E_SHORT_BODY with the transfer error behind it); E_ABORT while not done.
    HRESULT EndStatus(std::int64_t bypassed, std::uint32_t& transferError);

    // Whether a client holds the stream; the producer learns it (see ReceiveThreadWrapper::ReaderHold).
    void OnClientHold(bool held) override;

private:
    // What is queued, without waiting; -1 as the count for a body that ended short.
    std::unique_ptr<std::uint8_t[]> TakeFromQueue(std::int32_t maximumCount, std::int32_t& count);
    // Read's outcome for what was taken.
    HRESULT Delivered(const std::unique_ptr<std::uint8_t[]>& block, std::int32_t count, VnBytes& data);
    void SignalData();
    void WaitForData();
    bool HasDataOrIsDone();
    void NotifyProducerOfRoom();
    std::shared_ptr<ReceiveThreadWrapper> Producer();

    std::mutex m_eventLock;
    std::condition_variable_any m_dataEvent;
    std::atomic<bool> m_done {false};
    std::atomic<bool> m_cut {false};
    std::atomic<std::uint32_t> m_cutError {0};
    std::atomic<std::int64_t> m_expectedLength {0};
    std::shared_ptr<ReceiveThreadWrapper> m_producer;
    std::shared_ptr<CVnBodySink> m_sink;  // under m_streamLock
};
