/*
 * Moves request and response bodies between a local descriptor and the server, and wraps the
 * stream's single remote calls. ReadAllTo and WriteAllFrom first try to pass a descriptor; when
 * the server reports that as absent, they note its name in a process-wide set and go on with
 * blocks through Read and Write. On the pipe path the order matters: the pipe is opened, drained
 * to its end, and only then is the outcome asked for, since the end of a pipe looks the same for a
 * complete body and one cut short.
 */
#include "client/VnStreamClient.h"

#include "platform/VnDBusProtocol.h"
#include "platform/VnFileSystem.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

HRESULT CVnStreamClient::get_CanRead(std::int8_t& canRead) const
{
    return CallResult(VN_IFACE_STREAM, "get_CanRead", nullptr, canRead);
}

HRESULT CVnStreamClient::get_CanWrite(std::int8_t& canWrite) const
{
    return CallResult(VN_IFACE_STREAM, "get_CanWrite", nullptr, canWrite);
}

HRESULT CVnStreamClient::get_AvailableBytes(std::int32_t& available) const
{
    return CallResult(VN_IFACE_STREAM, "get_AvailableBytes", nullptr, available);
}

HRESULT CVnStreamClient::get_Position(std::int32_t& position) const
{
    return CallResult(VN_IFACE_STREAM, "get_Position", nullptr, position);
}

HRESULT CVnStreamClient::Read(std::int32_t maximumCount, VnBytes& data) const
{
    VnClientVariantPtr result;
    const HRESULT hr = CallValue(VN_IFACE_STREAM, "Read", g_variant_new("(i)", maximumCount), result, true);
    // Replaces data in full: without a result it becomes empty. ReceiveByReads therefore has to
    // check the HRESULT before it takes an empty block for the end.
    data = result ? VnBytesFromGVariant(result.get()) : VnBytes{};
    return hr;
}

HRESULT CVnStreamClient::Write(const VnBytes& data, std::int32_t startIndex, std::int32_t writeCount,
                               std::int32_t& written) const
{
    // The whole of data goes into the message whatever startIndex and writeCount say; they only
    // travel beside it.
    return CallResult(VN_IFACE_STREAM, "Write",
                     g_variant_new("(@ayii)", VnBytesToGVariant(data).get(), startIndex, writeCount),
                     written, true);
}

namespace {

// 1 MiB, used for buffers, for the most one splice moves and for the count asked of Read. It has
// to fit an int32, to which ReceiveByReads and WriteAllFrom cast their counts.
constexpr std::size_t kBlock = 1 << 20;

// Servers (by unique bus name) that turned out to offer no descriptors; asked once each.
std::mutex gWithoutLock;
// Names are added but not removed, so one "absent" answer holds for the rest of the process, for
// all streams of that server. Guarded by gWithoutLock.
std::set<std::string> gWithoutDescriptors;

bool WriteAll(int fd, const std::uint8_t* data, std::size_t count)
{
    return VnWriteAll(fd, std::string_view(reinterpret_cast<const char*>(data), count));
}

// Read and write for outputs that splice(2) can't serve; false with errno set on a failed write.
bool CopyByReads(int pipe, int output, std::int64_t& received, const std::function<void(std::int64_t)>& progress)
{
    // Takes over the same pipe where splice stopped, so received goes on from its present value
    // instead of starting at 0.
    std::vector<std::uint8_t> block(kBlock);
    for (;;) {
        const ssize_t count = ::read(pipe, block.data(), block.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return true;  // the end; a failed read shows in the outcome as a short body
        if (!WriteAll(output, block.data(), static_cast<std::size_t>(count)))
            return false;
        received += count;
        if (progress)
            progress(received);
    }
}

}  // namespace

bool CVnStreamClient::DescriptorsWanted() const
{
    // Looked up on each call, so a change counts from the next transfer. Only the exact text "0"
    // switches descriptors off; "false" or "00" leaves them on.
    const char* setting = std::getenv("VN_CLIENT_BODY_DESCRIPTORS");
    if (setting != nullptr && std::string(setting) == "0")
        return false;
    std::lock_guard lock(gWithoutLock);
    return !gWithoutDescriptors.contains(ServerName());
}

void CVnStreamClient::RememberDescriptorsAbsent() const
{
    std::lock_guard lock(gWithoutLock);
    gWithoutDescriptors.insert(ServerName());
}

HRESULT CVnStreamClient::OpenReadDescriptor(int& descriptor, bool& absent) const
{
    descriptor = -1;
    VnClientVariantPtr reply;
    GUnixFDList* received = nullptr;
    const HRESULT hr = CallMemberWithDescriptors(VN_IFACE_DESCRIPTOR_STREAM, "OpenReadDescriptor", nullptr, nullptr,
                                                 reply, &received, false, absent);
    // Takes ownership of the received list, so it is released on each return below.
    const VnGObjectPtr<GUnixFDList> list(received);
    if (FAILED(hr) || !reply || !list)
        return FAILED(hr) ? hr : E_UNEXPECTED;
    const VnGVariantPtr handle = VnChildOf(reply.get(), 1);
    // The handle is an index into the list, not a descriptor number: 0 means the first one. The
    // list gives out a duplicate, which stays open after the list is gone and which the caller has
    // to close.
    descriptor = g_unix_fd_list_get(list.get(), g_variant_get_handle(handle.get()), nullptr);
    return descriptor >= 0 ? hr : E_UNEXPECTED;
}

HRESULT CVnStreamClient::GetReadOutcome(std::int64_t& length) const
{
    VnClientVariantPtr result;
    const HRESULT hr = CallValue(VN_IFACE_DESCRIPTOR_STREAM, "GetReadOutcome", nullptr, result, true);
    length = result ? g_variant_get_int64(result.get()) : 0;
    return hr;
}

HRESULT CVnStreamClient::WriteFromDescriptor(int input, std::int64_t& written, bool& absent) const
{
    written = 0;
    const VnGObjectPtr<GUnixFDList> list(g_unix_fd_list_new());
    const gint handle = g_unix_fd_list_append(list.get(), input, nullptr);  // the list sends a copy
    if (handle < 0)
        return E_INVALIDARG;
    VnClientVariantPtr reply;
    const HRESULT hr = CallMemberWithDescriptors(VN_IFACE_DESCRIPTOR_STREAM, "WriteFromDescriptor",
                                                 g_variant_new("(h)", handle), list.get(), reply, nullptr, true,
                                                 absent);
    // Read whatever hr says, so a failed call that still reports a count passes it on; otherwise
    // written stays 0.
    if (reply && g_variant_n_children(reply.get()) > 1)
        written = g_variant_get_int64(VnChildOf(reply.get(), 1).get());
    return hr;
}

HRESULT CVnStreamClient::ReadAllTo(int output, std::int64_t& received,
                                   const std::function<void(std::int64_t)>& progress) const
{
    received = 0;
    if (DescriptorsWanted()) {
        int pipe = -1;
        bool absent = false;
        const HRESULT hr = OpenReadDescriptor(pipe, absent);
        if (SUCCEEDED(hr))
            return ReceiveThroughPipe(pipe, output, received, progress);
        // Only an absent interface leads to the fallback. Any other failure is returned as it is
        // and leaves the server's name out of the set.
        if (!absent)
            return hr;
        RememberDescriptorsAbsent();
    }
    return ReceiveByReads(output, received, progress);
}

HRESULT CVnStreamClient::ReceiveThroughPipe(int pipe, int output, std::int64_t& received,
                                            const std::function<void(std::int64_t)>& progress) const
{
    // Closing our end early tells the server that nobody reads any more.
    const CVnFileDescriptor closer(pipe);
    bool outputFailed = false;
    for (;;) {
        // Null offsets make both sides use and advance their current positions. A call may move
        // less than kBlock, so only 0, an empty pipe with its write end closed, means the end.
        const ssize_t moved = ::splice(pipe, nullptr, output, nullptr, kBlock, SPLICE_F_MOVE | SPLICE_F_MORE);
        if (moved > 0) {
            received += moved;
            if (progress)
                progress(received);
            continue;
        }
        if (moved < 0 && errno == EINTR)
            continue;
        // An output opened for appending is one such case. The copy then drains what is left in
        // the pipe, and the outcome is still asked for below.
        if (moved < 0 && (errno == EINVAL || errno == ENOSYS))  // an output splice can't write
            outputFailed = !CopyByReads(pipe, output, received, progress);
        else if (moved < 0)
            outputFailed = true;
        break;
    }
    if (outputFailed)
        return VN_E_OUTPUT_WRITE;
    std::int64_t length = 0;
    // The length is dropped; the HRESULT is what tells a complete body from a short one.
    return GetReadOutcome(length);
}

HRESULT CVnStreamClient::ReceiveByReads(int output, std::int64_t& received,
                                        const std::function<void(std::int64_t)>& progress) const
{
    for (VnBytes block;;) {
        // A short block isn't the end: if 300 bytes come back for the 1 MiB asked, the loop reads
        // again. Only an empty one stops it, and that last call's HRESULT becomes the result.
        if (const HRESULT hr = Read(static_cast<std::int32_t>(kBlock), block); FAILED(hr) || block.empty())
            return hr;
        if (!WriteAll(output, block.data(), block.size()))
            return VN_E_OUTPUT_WRITE;
        received += static_cast<std::int64_t>(block.size());
        if (progress)
            progress(received);
    }
}

HRESULT CVnStreamClient::WriteAllFrom(int input, std::int64_t& written) const
{
    written = 0;
    if (DescriptorsWanted()) {
        bool absent = false;
        const HRESULT hr = WriteFromDescriptor(input, written, absent);
        // Also returns failures: the server may already have consumed part of input, so sending
        // the rest by Write calls could leave a gap.
        if (!absent)
            return hr;
        RememberDescriptorsAbsent();
    }
    std::vector<std::uint8_t> block(kBlock);
    for (;;) {
        const ssize_t count = ::read(input, block.data(), block.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return E_INVALIDARG;
        if (count == 0)
            return S_OK;
        std::int32_t taken = 0;
        // Cut to the bytes just read, since the buffer keeps its full size: an input of 2.5 MiB in
        // a regular file typically goes out as 1048576, 1048576 and 524288 bytes.
        const VnBytes bytes(block.begin(), block.begin() + count);
        if (const HRESULT hr = Write(bytes, 0, static_cast<std::int32_t>(count), taken); FAILED(hr))
            return hr;
        written += taken;
    }
}
