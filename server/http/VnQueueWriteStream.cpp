#include "server/http/VnQueueWriteStream.h"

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
