// The stream a client writes a request body into.
#pragma once

#include "server/http/VnQueueCustomStream.h"

#include <cstdint>
#include <optional>

// A request body that the server must collect (no length announced, or a peer that may need it
// twice) went past the bound of a collected body (ERROR_FILE_TOO_LARGE).
constexpr HRESULT VN_E_BODY_TOO_LARGE = VnHrFromWin32(223);

// The most of a body the server collects: 64 MiB, or VN_HTTP_COLLECTED_BODY_LIMIT (bytes) read
// once per process.
std::int64_t VnCollectedBodyLimit();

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
    // Takes what fits within the body's bounds; a collected body that would go past its bound is
    // refused whole with VN_E_BODY_TOO_LARGE. A failure of the body's transfer is the call's.
    HRESULT Write(const VnBytes& data, std::int32_t startIndex, std::int32_t writeCount,
                  std::int32_t& written) override;
    // Reads until the descriptor's end, the announced length, or the answer that makes the rest
    // unwanted, a block at a time, each block taken as one Write; E_ABORT when the call is given up
    // meanwhile. The descriptor is never read past what the body takes.
    HRESULT WriteFromDescriptor(CVnFileDescriptor descriptor, std::int64_t& written) override;

    // A new body: with announced bytes it ends there (the rest is not taken); a collected body
    // is bounded by VnCollectedBodyLimit().
    void StartBody(std::optional<std::int64_t> announced, bool collected);
    // The body is collected from now on (the peer may need it twice); its announced length stays.
    void CollectBody();
    // Everything queued as one text, the queue emptied as it goes.
    std::string TakeAll();
    // A part of this body was refused: what was taken is not the whole body.
    bool BodyRefused();

private:
    // How many of count bytes the body takes now (under m_streamLock); E_BODY_TOO_LARGE logged once.
    HRESULT Admit(std::int64_t count, std::int64_t& admitted);

    std::optional<std::int64_t> m_announced;  // under m_streamLock
    std::int64_t m_taken = 0;                 // bytes of this body taken so far
    bool m_collected = true;
    bool m_refused = false;
};
