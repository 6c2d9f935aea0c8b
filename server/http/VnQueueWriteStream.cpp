#include "server/http/VnQueueWriteStream.h"

#include "server/http/VnBodySink.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>
#include <vector>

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

HRESULT CVnQueueWriteStream::Write(const VnBytes& data, std::int32_t startIndex, std::int32_t writeCount,
                                   std::int32_t& written)
{
    if (startIndex < 0 || writeCount <= 0)
        return E_INVALIDARG;
    // A range beyond the array would read foreign memory: refused like any other bad range.
    if (static_cast<std::uint64_t>(startIndex) + static_cast<std::uint64_t>(writeCount) > data.size())
        return E_INVALIDARG;
    written = WriteToQueue(data.data(), startIndex, writeCount);
    return S_OK;
}

HRESULT CVnQueueWriteStream::WriteFromDescriptor(CVnFileDescriptor descriptor, std::int64_t& written)
{
    constexpr std::size_t kBlock = 256 * 1024;
    written = 0;
    if (!descriptor)
        return E_INVALIDARG;
    const CVnCallStopWaker stop;
    std::vector<std::uint8_t> block(kBlock);
    for (;;) {
        if (!VnWaitReady(descriptor.Get(), POLLIN, stop.Descriptor()))
            return E_ABORT;
        const ssize_t count = ::read(descriptor.Get(), block.data(), block.size());
        if (count < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (count < 0)
            return E_INVALIDARG;  // not a descriptor that can be read
        if (count == 0)
            return S_OK;
        written += WriteToQueue(block.data(), 0, static_cast<std::int32_t>(count));
    }
}
