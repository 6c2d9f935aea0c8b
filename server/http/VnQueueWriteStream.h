// The stream a client writes a request body into.
#pragma once

#include "server/http/VnQueueCustomStream.h"

class CVnQueueWriteStream : public CVnQueueCustomStream {
public:
    HRESULT get_CanRead(std::int8_t& canRead) override;
    HRESULT get_CanWrite(std::int8_t& canWrite) override;
    HRESULT Read(std::int32_t maximumCount, VnBytes& data) override;
    // Refused at once, like Read.
    std::optional<HRESULT> ReadIfReady(std::int32_t maximumCount, VnBytes& data) override
    {
        return Read(maximumCount, data);
    }
    HRESULT Write(const VnBytes& data, std::int32_t startIndex, std::int32_t writeCount,
                  std::int32_t& written) override;
    // Reads until the descriptor's end, a block at a time, each block taken as one Write; E_ABORT
    // when the call is given up meanwhile.
    HRESULT WriteFromDescriptor(CVnFileDescriptor descriptor, std::int64_t& written) override;
};
