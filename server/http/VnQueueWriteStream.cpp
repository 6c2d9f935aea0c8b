/*
 * Takes a request body in pieces or from a descriptor and either keeps it queued or lets a write
 * callback drain it as it comes in. StartBody sets the bounds first: an announced length, and
 * whether the body is collected. Both write paths then ask Admit how many bytes fit, queue that
 * many, and look at CallbackStatus to learn whether the transfer still wants more. A collected
 * body stays queued until TakeAll empties it.
 */
#include "server/http/VnQueueWriteStream.h"

#include "platform/VnLog.h"
#include "server/http/VnBodySink.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <unistd.h>
#include <vector>

std::int64_t VnCollectedBodyLimit()
{
    static const std::int64_t limit = [] {
        constexpr std::int64_t kDefault = 64ll << 20;
        const char* text = std::getenv("VN_HTTP_COLLECTED_BODY_LIMIT");
        if (text == nullptr || *text == '\0')
            return kDefault;
        char* end = nullptr;
        // A text that is not wholly a number, or a value outside 1 to 2147483647, falls back to 64
        // MiB: "1000" gives 1000, while "64M" stops at the M and gives the default.
        const long long value = std::strtoll(text, &end, 10);
        // The queue counts in 32 bits.
        return *end == '\0' && value > 0 && value < (2ll << 30) ? static_cast<std::int64_t>(value) : kDefault;
    }();
    return limit;
}

HRESULT CVnQueueWriteStream::get_CanRead(std::int8_t& canRead)
{
    canRead = 0;
    return S_OK;
}

HRESULT CVnQueueWriteStream::get_CanWrite(std::int8_t& canWrite)
{
    canWrite = 1;
    return S_OK;
}

HRESULT CVnQueueWriteStream::Read(std::int32_t, VnBytes&) { return VN_E_READ_ON_WRITE_STREAM; }

// Resets the counts and the refusal but not the queue, so bytes left over from an earlier body
// must be taken out before.
void CVnQueueWriteStream::StartBody(std::optional<std::int64_t> announced, bool collected)
{
    std::lock_guard guard(m_streamLock);
    m_announced = announced;
    m_taken = 0;
    m_collected = collected;
    m_refused = false;
}

void CVnQueueWriteStream::CollectBody()
{
    std::lock_guard guard(m_streamLock);
    m_collected = true;
}

bool CVnQueueWriteStream::BodyRefused()
{
    std::lock_guard guard(m_streamLock);
    return m_refused;
}

std::string CVnQueueWriteStream::TakeAll()
{
    std::lock_guard guard(m_streamLock);
    std::string body;
    body.reserve(static_cast<std::size_t>(QueuedBytes()));
    for (;;) {
        std::int32_t count = 0;
        const std::unique_ptr<std::uint8_t[]> block = ReadFromQueue(1 << 20, &count);
        if (count <= 0)
            return body;
        body.append(reinterpret_cast<const char*>(block.get()), static_cast<std::size_t>(count));
    }
}

// The announced length trims first and the bound is checked on what is left, so surplus bytes
// can't cause a refusal. With 100 announced and 90 taken, a write of 20 admits 10; once all 100
// are taken it admits 0 and still returns S_OK.
HRESULT CVnQueueWriteStream::Admit(std::int64_t count, std::int64_t& admitted)
{
    admitted = count;
    if (m_announced)
        admitted = std::min(admitted, std::max<std::int64_t>(*m_announced - m_taken, 0));
    // With the default bound, 60 MiB queued and a piece of 5 MiB, the 60 MiB stay queued and
    // m_refused is set; ExecuteCachedBody asks for it before anything is sent.
    if (m_collected && QueuedBytes() + admitted > VnCollectedBodyLimit()) {
        admitted = 0;
        m_refused = true;
        const std::string message = "Request body above the bound of a collected body (" +
                                    std::to_string(VnCollectedBodyLimit()) + " bytes); refused.";
        LogMessage(VN_LOG_ERROR, "CVnQueueWriteStream::Write", message.c_str());
        return VN_E_BODY_TOO_LARGE;
    }
    return S_OK;
}

HRESULT CVnQueueWriteStream::Write(const VnBytes& data, std::int32_t startIndex, std::int32_t writeCount,
                                   std::int32_t& written)
{
    if (startIndex < 0 || writeCount <= 0)
        return E_INVALIDARG;
    // A range beyond the array would read foreign memory: refused like any other bad range.
    if (static_cast<std::uint64_t>(startIndex) + static_cast<std::uint64_t>(writeCount) > data.size())
        return E_INVALIDARG;
    written = 0;
    std::lock_guard guard(m_streamLock);
    std::int64_t admitted = 0;
    if (const HRESULT hr = Admit(writeCount, admitted); FAILED(hr))
        return hr;
    if (admitted < writeCount)
        LogMessage(VN_LOG_ERROR, "CVnQueueWriteStream::Write", "Bytes beyond the announced length are not sent.");
    if (admitted == 0)
        return S_OK;
    written = WriteToQueue(data.data(), startIndex, static_cast<std::int32_t>(admitted));
    m_taken += written;
    const HRESULT status = CallbackStatus();
    return FAILED(status) ? status : S_OK;
}

HRESULT CVnQueueWriteStream::WriteFromDescriptor(CVnFileDescriptor descriptor, std::int64_t& written)
{
    constexpr std::int64_t kBlock = 256 * 1024;
    written = 0;
    if (!descriptor)
        return E_INVALIDARG;
    const CVnCallStopWaker stop;
    std::vector<std::uint8_t> block(kBlock);
    for (;;) {
        std::int64_t wanted = 0;
        {
            std::lock_guard guard(m_streamLock);
            if (m_announced && m_taken >= *m_announced)
                return S_OK;  // the rest of the descriptor is not the body's
            // One byte past a full collected body tells its end from a body too large.
            const std::int64_t room = m_collected ? VnCollectedBodyLimit() - QueuedBytes() : kBlock;
            // A full queue leaves a room of 0, raised here to 1: reading nothing then means the
            // body ended just at the bound, reading one byte makes Admit refuse it.
            wanted = std::clamp<std::int64_t>(std::min(room, kBlock), 1, kBlock);
            if (m_announced)
                wanted = std::min(wanted, *m_announced - m_taken);
        }
        // The stream's lock is not held while waiting and reading, so a slow descriptor doesn't
        // hold up other calls on the stream.
        if (!VnWaitReady(descriptor.Get(), POLLIN, stop.Descriptor()))
            return E_ABORT;
        const ssize_t count = ::read(descriptor.Get(), block.data(), static_cast<std::size_t>(wanted));
        if (count < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (count < 0)
            return E_INVALIDARG;  // not a descriptor that can be read
        if (count == 0)
            return S_OK;
        std::lock_guard guard(m_streamLock);
        std::int64_t admitted = 0;
        if (const HRESULT hr = Admit(count, admitted); FAILED(hr))
            return hr;
        written += WriteToQueue(block.data(), 0, static_cast<std::int32_t>(admitted));
        m_taken += admitted;
        // S_FALSE: the answer came and the rest is not wanted; a failure ends the body.
        if (const HRESULT status = CallbackStatus(); status != S_OK)
            return FAILED(status) ? status : S_OK;
    }
}
