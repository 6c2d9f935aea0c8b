// The common base of the byte streams that carry request and response bodies.
#pragma once

#include "server/http/InterlockedBuffer.h"
#include "server/idl/VnInterfaces.h"
#include "server/idl/VnQuickStream.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

// The object a write callback works on; owned by the stream that calls the callback.
class CVnStreamCallbackContext {
public:
    virtual ~CVnStreamCallbackContext() = default;
};

// Takes what the stream holds. S_OK: go on writing; S_FALSE: the body is not wanted any more (the
// answer is in); a failure: the body can't go on.
using VnStreamWriteCallback = HRESULT (*)(CVnStreamCallbackContext* context);

class CVnQueueCustomStream : public IVnStream, public IVnDescriptorStream, public IVnQuickStream {
public:
    CVnQueueCustomStream() = default;
    ~CVnQueueCustomStream() override;
    CVnQueueCustomStream(const CVnQueueCustomStream&) = delete;
    CVnQueueCustomStream& operator=(const CVnQueueCustomStream&) = delete;

    HRESULT get_AvailableBytes(std::int32_t& available) override;
    HRESULT get_Position(std::int32_t& position) override;
    // A stream carries its body one way; the other way's members fail as Read and Write do.
    HRESULT OpenReadDescriptor(CVnFileDescriptor& descriptor) override;
    HRESULT GetReadOutcome(std::int64_t& length) override;
    HRESULT WriteFromDescriptor(CVnFileDescriptor descriptor, std::int64_t& written) override;
    // A write callback may hold the stream while it sends the body: then the count is asked on a worker.
    std::optional<HRESULT> AvailableBytesIfFree(std::int32_t& available) override;

    // Queues count bytes from data + startIndex and runs the write callback; returns count, or 0
    // (logged) for a bad range or null data. The callback's answer is then CallbackStatus().
    virtual std::int32_t WriteToQueue(const std::uint8_t* data, std::int32_t startIndex, std::int32_t count);
    HRESULT CallbackStatus();
    // Takes up to maximumCount queued bytes (all of them for 0 or less). The block holds one more
    // byte, set to 0, behind the data; none comes back when nothing was read. count may be null.
    virtual std::unique_ptr<std::uint8_t[]> ReadFromQueue(std::int32_t maximumCount, std::int32_t* count);

    // Installs the callback and its context and returns the callback it replaces; the previous
    // context is destroyed. Passing none clears both.
    VnStreamWriteCallback SetWriteCallback(VnStreamWriteCallback callback,
                                           std::unique_ptr<CVnStreamCallbackContext> context);
    bool IsEmpty();
    std::int64_t GetReadCount();

protected:
    std::int32_t QueuedBytes();
    // Empties the queue and restarts the read count, for a stream that carries a new body.
    void DiscardQueue();

    std::recursive_mutex m_streamLock;

private:
    InterlockedBuffer m_buffer;
    VnStreamWriteCallback m_writeCallback = nullptr;
    HRESULT m_callbackStatus = S_OK;
    std::unique_ptr<CVnStreamCallbackContext> m_callbackContext;
    std::int64_t m_readCount = 0;
};
