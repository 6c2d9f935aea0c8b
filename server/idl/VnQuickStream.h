// Implemented by streams that can tell, without waiting, whether a call has to wait: the object
// model then answers such a call on the connection's thread and sends only the others to a worker.
#pragma once

#include "platform/VnHResult.h"
#include "platform/VnVariant.h"

#include <cstdint>
#include <optional>

class IVnQuickStream {
public:
    // Read's outcome when it needs no wait (bytes are queued, or the body is over); none otherwise,
    // having taken nothing.
    virtual std::optional<HRESULT> ReadIfReady(std::int32_t maximumCount, VnBytes& data) = 0;
    // get_AvailableBytes' outcome when no other call holds the stream; none otherwise.
    virtual std::optional<HRESULT> AvailableBytesIfFree(std::int32_t& available) = 0;

protected:
    ~IVnQuickStream() = default;
};
