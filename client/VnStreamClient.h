// A byte stream of the server: a request body to write or a response body to read.
#pragma once

#include "client/VnClientObject.h"

class CVnStreamClient : public CVnClientObject {
public:
    CVnStreamClient() = default;
    explicit CVnStreamClient(std::shared_ptr<Remote> remote) : CVnClientObject(std::move(remote)) {}

    HRESULT get_CanRead(std::int8_t& canRead) const;
    HRESULT get_CanWrite(std::int8_t& canWrite) const;
    HRESULT get_AvailableBytes(std::int32_t& available) const;
    HRESULT get_Position(std::int32_t& position) const;
    // Blocks until data arrives or the stream ends; no reply timeout.
    HRESULT Read(std::int32_t maximumCount, VnBytes& data) const;
    HRESULT Write(const VnBytes& data, std::int32_t startIndex, std::int32_t writeCount, std::int32_t& written) const;
};
