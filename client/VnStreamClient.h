// A byte stream of the server: a request body to write or a response body to read.
#pragma once

#include "client/VnClientObject.h"

#include <functional>

// Writing a body to its output failed (errno tells why): HRESULT_FROM_WIN32(ERROR_WRITE_FAULT).
inline constexpr HRESULT VN_E_OUTPUT_WRITE = VnHr(0x8007001D);

// Bodies travel through file descriptors when the server offers that on the stream (the
// interface de.varnel.VnConduva.IVnDescriptorStream); otherwise, and when the environment sets
// VN_CLIENT_BODY_DESCRIPTORS=0, through Read and Write calls. ReadAllTo and WriteAllFrom choose.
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

    // The rest of a response body, written to `output`: through a pipe from the server where it
    // offers one (spliced into output where the kernel can), else by Read calls. The result is
    // the one the last Read reports: S_OK at the end of the body, VN_E_SHORT_BODY (with the
    // transfer error in VnLastCallFailure()) for a body cut short, ...; VN_E_OUTPUT_WRITE when
    // writing to output failed. received: the bytes written; progress, when given, sees it grow.
    HRESULT ReadAllTo(int output, std::int64_t& received,
                      const std::function<void(std::int64_t)>& progress = {}) const;
    // A request body read from `input` (kept by the caller) to its end: the server reads the
    // descriptor itself where it offers that, else it goes by Write calls.
    HRESULT WriteAllFrom(int input, std::int64_t& written) const;

    // The members of IVnDescriptorStream. OpenReadDescriptor hands the caller the read end of a
    // pipe that carries the rest of the body (the caller closes it); GetReadOutcome, once that
    // pipe has ended, the body's outcome as the last Read would report it. WriteFromDescriptor
    // reads `input` to its end into a request body. absent: the server offers none of this.
    HRESULT OpenReadDescriptor(int& descriptor, bool& absent) const;
    HRESULT GetReadOutcome(std::int64_t& length) const;
    HRESULT WriteFromDescriptor(int input, std::int64_t& written, bool& absent) const;

    // Whether ReadAllTo and WriteAllFrom try descriptors with this stream's server: not when the
    // environment says VN_CLIENT_BODY_DESCRIPTORS=0, nor once the server turned out to lack them.
    bool DescriptorsWanted() const;

private:
    void RememberDescriptorsAbsent() const;
    HRESULT ReceiveThroughPipe(int pipe, int output, std::int64_t& received,
                               const std::function<void(std::int64_t)>& progress) const;
    HRESULT ReceiveByReads(int output, std::int64_t& received, const std::function<void(std::int64_t)>& progress) const;
};
