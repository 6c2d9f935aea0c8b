/*
 * Carries a response body into a pipe and keeps its outcome for whoever asks. WriteAll alternates
 * between write and poll until the block is out, the reader is gone or Abort wakes it through an
 * eventfd. Finish stores the result and closes the write end under the same lock that WaitOutcome
 * waits with.
 */
#include "server/http/VnBodySink.h"

#include "server/idl/VnClientEvents.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {
constexpr int kLargestPipe = 1024 * 1024;  // the default of /proc/sys/fs/pipe-max-size
}  // namespace

bool VnWaitReady(int fd, short events, int wake)
{
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(fds, wake >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        // Wake wins when both descriptors are ready, so room in the pipe can't hide an abort.
        if (ready < 0 || (wake >= 0 && fds[1].revents != 0))
            return false;
        return true;  // POLLERR and POLLHUP count too: the next read or write tells them
    }
}

namespace {
void Signal(int eventFd)
{
    // Nothing here reads the eventfd back, so one signal keeps it readable for later waits too.
    const std::uint64_t one = 1;
    if (eventFd >= 0)
        (void)!::write(eventFd, &one, sizeof one);
}
}  // namespace

// m_wake is declared before m_onStop, so the callback is removed, or has finished, before its
// descriptor closes.
CVnCallStopWaker::CVnCallStopWaker()
    : m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_onStop(VnCurrentCallStopToken(), std::function<void()>([fd = m_wake.Get()] { Signal(fd); }))
{
}

CVnBodySink::Pipe CVnBodySink::MakePipe()
{
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return {};
    Pipe pipe {CVnFileDescriptor(ends[0]), CVnFileDescriptor(ends[1])};
    // Fewer, larger writes and wake-ups; a smaller pipe (the user's pipe budget spent) still works.
    for (int size = kLargestPipe; size >= 64 * 1024 && ::fcntl(ends[1], F_SETPIPE_SZ, size) < 0; size /= 2) {
    }
    // The flag belongs to the write end's open file only; the client's read end stays blocking.
    ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
    return pipe;
}

CVnBodySink::CVnBodySink(CVnFileDescriptor writeEnd)
    : m_fd(std::move(writeEnd)), m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

bool CVnBodySink::WriteAll(const std::uint8_t* data, std::size_t count)
{
    while (count > 0) {
        if (m_aborted.load() || !m_fd)
            return false;
        const ssize_t written = ::write(m_fd.Get(), data, count);
        if (written > 0) {
            // A write may take only part of the block: of 10000 bytes with 4096 taken, 5904 remain
            // for the next round.
            data += written;
            count -= static_cast<std::size_t>(written);
            m_moved += static_cast<std::uint64_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno != EAGAIN)
            return false;  // EPIPE: the reader closed its end
        if (!VnWaitReady(m_fd.Get(), POLLOUT, m_wake.Get()))
            return false;
    }
    return true;
}

bool CVnBodySink::ReaderGone() const
{
    // The zero timeout makes this a check, not a wait; a pipe's write end reports POLLERR once no
    // read end is open.
    pollfd end {m_fd.Get(), POLLOUT, 0};
    return m_fd && ::poll(&end, 1, 0) > 0 && (end.revents & POLLERR) != 0;
}

void CVnBodySink::Abort()
{
    m_aborted = true;
    Signal(m_wake.Get());
}

void CVnBodySink::Finish(HRESULT hr, std::uint32_t transferError)
{
    {
        std::lock_guard lock(m_lock);
        // The first outcome stands; later calls change nothing.
        if (m_done)
            return;
        m_done = true;
        m_hr = hr;
        m_transferError = transferError;
        m_fd.Reset();
    }
    m_finished.notify_all();
}

HRESULT CVnBodySink::WaitOutcome(std::uint32_t& transferError)
{
    std::unique_lock lock(m_lock);
    // A recorded outcome wins over a stop request; on E_ABORT transferError is left untouched.
    if (!m_finished.wait(lock, VnCurrentCallStopToken(), [this] { return m_done; }))
        return E_ABORT;
    transferError = m_transferError;
    return m_hr;
}
