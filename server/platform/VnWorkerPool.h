// Threads that run client calls, so that no call, however long it blocks, holds up the bus
// thread or the calls of other clients. The pool grows as needed and counts what is in flight.
// Every task gets a thread at once: an idle one is handed the task and woken after the pool's lock
// is let go (GLib's pool wakes it under its queue's lock, so the woken thread at once waited for
// that lock: two more task switches per call); a new one is started when none is idle. Idle
// threads wait for work a while: kKeptIdle of them for kKeptFor, the others for kSpareFor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class CVnWorkerPool {
public:
    static constexpr std::size_t kKeptIdle = 2;
    static constexpr std::chrono::seconds kKeptFor{15};
    static constexpr std::chrono::milliseconds kSpareFor{500};

    CVnWorkerPool() = default;
    ~CVnWorkerPool();  // waits for every task and thread

    CVnWorkerPool(const CVnWorkerPool&) = delete;
    CVnWorkerPool& operator=(const CVnWorkerPool&) = delete;

    void Submit(std::function<void()> task);
    std::size_t InFlight() const;
    void WaitIdle();

private:
    struct Worker;
    // Hands the task to an idle thread and wakes it; false (the task left as it was) when none is idle.
    bool HandToIdle(std::function<void()>& task);
    void Run(std::shared_ptr<Worker> self, std::function<void()> task);
    // Waits as an idle thread for the next task; none when it waited long enough or the pool ends.
    std::function<void()> NextTask(const std::shared_ptr<Worker>& self);
    void Finished();

    mutable std::mutex mutex_;
    std::condition_variable idle_;  // nothing in flight
    std::condition_variable threadsGone_;
    std::size_t inFlight_ = 0;
    std::size_t threads_ = 0;
    bool ending_ = false;
    std::vector<std::shared_ptr<Worker>> waiting_;  // idle threads, the most recent last
    std::deque<std::function<void()>> backlog_;     // tasks no thread could be started for
};
