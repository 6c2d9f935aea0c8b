// The descriptor a response body goes to instead of its read stream: the write end of a pipe
// whose read end the client got. The receive path writes into it, waiting while the pipe is
// full; the end of the pipe tells the client the body is over, and the outcome (complete, or the
// failure a last Read would have reported) waits here for the client to ask.
#pragma once

#include "platform/VnFileSystem.h"
#include "platform/VnHResult.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>

class CVnBodySink {
public:
    // The read end stays with the caller, the write end with the sink.
    struct Pipe {
        CVnFileDescriptor readEnd;
        CVnFileDescriptor writeEnd;
    };
    // A pipe with the largest buffer the kernel grants an unprivileged process (up to 1 MiB), its
    // write end non-blocking; both ends close on exec. Empty ends when no pipe can be made.
    static Pipe MakePipe();

    explicit CVnBodySink(CVnFileDescriptor writeEnd);
    CVnBodySink(const CVnBodySink&) = delete;
    CVnBodySink& operator=(const CVnBodySink&) = delete;

    // The non-blocking write end, while the sink is open; -1 once finished.
    int Descriptor() const { return m_fd.Get(); }

    // Writes every byte, waiting while the pipe is full; false once the reader has closed its end
    // or the sink was aborted.
    bool WriteAll(const std::uint8_t* data, std::size_t count);
    // Bytes that reached the descriptor by another path (curl's writes into it).
    void CountMoved(std::uint64_t count) { m_moved += count; }
    std::uint64_t Moved() const { return m_moved.load(); }

    // Ends waits of the writer at once; later writes fail. From any thread.
    void Abort();
    bool IsAborted() const { return m_aborted.load(); }
    // The reader has closed its end.
    bool ReaderGone() const;

    // Records the body's outcome and closes the write end, so the reader sees the end.
    void Finish(HRESULT hr, std::uint32_t transferError);
    // Until the outcome is known; E_ABORT when the call this thread serves is given up first.
    HRESULT WaitOutcome(std::uint32_t& transferError);

private:
    CVnFileDescriptor m_fd;
    CVnFileDescriptor m_wake;  // an eventfd, readable once aborted
    std::atomic<bool> m_aborted {false};
    std::atomic<std::uint64_t> m_moved {0};

    std::mutex m_lock;
    std::condition_variable_any m_finished;
    bool m_done = false;
    HRESULT m_hr = S_OK;
    std::uint32_t m_transferError = 0;
};

// An eventfd that becomes readable once the client call this thread serves is given up, for
// waits in poll(2).
class CVnCallStopWaker {
public:
    CVnCallStopWaker();
    CVnCallStopWaker(const CVnCallStopWaker&) = delete;
    CVnCallStopWaker& operator=(const CVnCallStopWaker&) = delete;
    int Descriptor() const { return m_wake.Get(); }

private:
    CVnFileDescriptor m_wake;
    std::stop_callback<std::function<void()>> m_onStop;
};

// Waits until fd is ready for events (POLLIN, POLLOUT) or wake becomes readable; false for wake,
// or when the poll fails.
bool VnWaitReady(int fd, short events, int wake);
