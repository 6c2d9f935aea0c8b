/*
 * Keeps body bytes in a buffer between a writer and a reader, with the buffer, read count,
 * callback and its last status all guarded by one recursive lock. Writing appends the bytes and
 * then runs the write callback, if one is installed, before returning. Reading takes what is there
 * and does not wait; derived streams add waiting and end-of-body rules. The descriptor members
 * fail here, and a stream that supports one direction overrides its side.
 */
#include "server/http/VnQueueCustomStream.h"

#include "platform/VnLog.h"

CVnQueueCustomStream::~CVnQueueCustomStream() = default;

HRESULT CVnQueueCustomStream::get_AvailableBytes(std::int32_t& available)
{
    available = QueuedBytes();
    return S_OK;
}

// Returns nothing when another thread holds the stream, so the caller isn't blocked. The virtual
// call takes the recursive lock again on the same thread and gives a derived stream's own answer,
// such as -1 at the end of a body.
std::optional<HRESULT> CVnQueueCustomStream::AvailableBytesIfFree(std::int32_t& available)
{
    const std::unique_lock guard(m_streamLock, std::try_to_lock);
    if (!guard.owns_lock())
        return std::nullopt;
    return get_AvailableBytes(available);
}

HRESULT CVnQueueCustomStream::get_Position(std::int32_t& position)
{
    position = -1;
    return S_OK;
}

HRESULT CVnQueueCustomStream::OpenReadDescriptor(CVnFileDescriptor&) { return VN_E_READ_ON_WRITE_STREAM; }

HRESULT CVnQueueCustomStream::GetReadOutcome(std::int64_t& length)
{
    length = 0;
    return VN_E_READ_ON_WRITE_STREAM;
}

HRESULT CVnQueueCustomStream::WriteFromDescriptor(CVnFileDescriptor, std::int64_t& written)
{
    written = 0;
    return VN_E_WRITE_ON_READ_STREAM;
}

std::int32_t CVnQueueCustomStream::QueuedBytes()
{
    std::lock_guard guard(m_streamLock);
    return static_cast<std::int32_t>(m_buffer.Available());
}

// The caller must supply at least startIndex + count bytes: start 4 and count 10 queue bytes 4 to
// 13. A rejected call leaves the queue and the last callback status as they were.
std::int32_t CVnQueueCustomStream::WriteToQueue(const std::uint8_t* data, std::int32_t startIndex,
                                                std::int32_t count)
{
    std::lock_guard guard(m_streamLock);
    if (startIndex < 0 || count <= 0) {
        LogMessage(VN_LOG_ERROR, "CVnQueueCustomStream::WriteToQueue",
                   "Invalid values of parameters: (iStartIndex<0)||(iWriteCount<=0).");
        return 0;
    }
    if (data == nullptr) {
        LogMessage(VN_LOG_ERROR, "CVnQueueCustomStream::WriteToQueue", "Input data is NULL.");
        return 0;
    }
    m_buffer.Write(data + startIndex, static_cast<std::uint32_t>(count));
    // Runs with the lock held; as the lock is recursive, the callback can read this queue on the
    // same thread. A failing callback doesn't change the returned count, so callers must look at
    // CallbackStatus().
    m_callbackStatus = m_writeCallback != nullptr ? m_writeCallback(m_callbackContext.get()) : S_OK;
    return count;
}

HRESULT CVnQueueCustomStream::CallbackStatus()
{
    std::lock_guard guard(m_streamLock);
    return m_callbackStatus;
}

std::unique_ptr<std::uint8_t[]> CVnQueueCustomStream::ReadFromQueue(std::int32_t maximumCount, std::int32_t* count)
{
    std::lock_guard guard(m_streamLock);
    if (count != nullptr)
        *count = 0;
    const std::uint32_t available = m_buffer.Available();
    if (available == 0)
        return nullptr;
    std::uint32_t wanted = available;
    // With 100 bytes queued, a maximum of 30 takes 30, while 0 or 200 takes all 100.
    if (maximumCount > 0 && static_cast<std::uint32_t>(maximumCount) < available)
        wanted = static_cast<std::uint32_t>(maximumCount);
    auto block = std::make_unique_for_overwrite<std::uint8_t[]>(wanted + 1);
    const std::uint32_t copied = m_buffer.Read(block.get(), wanted);
    // The block starts uninitialized, so the closing 0 goes right behind the bytes really copied.
    block[copied] = 0;
    if (count != nullptr)
        *count = static_cast<std::int32_t>(copied);
    // Derived streams compare this running total with the expected body length to detect a body
    // that ended early.
    m_readCount += copied;
    return block;
}

VnStreamWriteCallback CVnQueueCustomStream::SetWriteCallback(VnStreamWriteCallback callback,
                                                             std::unique_ptr<CVnStreamCallbackContext> context)
{
    std::unique_ptr<CVnStreamCallbackContext> previousContext;
    VnStreamWriteCallback previous;
    {
        // Callback, context and status change together under the lock, so a write on another
        // thread never pairs one callback with the other's context.
        std::lock_guard guard(m_streamLock);
        previous = m_writeCallback;
        m_writeCallback = callback;
        previousContext = std::exchange(m_callbackContext, std::move(context));
        m_callbackStatus = S_OK;
    }
    return previous;  // the previous context goes away here, outside the lock
}

bool CVnQueueCustomStream::IsEmpty() { return QueuedBytes() == 0; }

std::int64_t CVnQueueCustomStream::GetReadCount()
{
    std::lock_guard guard(m_streamLock);
    return m_readCount;
}

// The callback, its context and its last status stay in place; only the bytes and their count
// start over.
void CVnQueueCustomStream::DiscardQueue()
{
    std::lock_guard guard(m_streamLock);
    m_buffer.Clear();
    m_readCount = 0;
}
