// Threads that run client calls, so that no call, however long it blocks, holds up the bus
// thread or the calls of other clients. The pool grows as needed and counts what is in flight.
#pragma once

#include <glib.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

class CVnWorkerPool {
public:
    CVnWorkerPool();
    ~CVnWorkerPool();  // waits for every queued task

    CVnWorkerPool(const CVnWorkerPool&) = delete;
    CVnWorkerPool& operator=(const CVnWorkerPool&) = delete;

    void Submit(std::function<void()> task);
    std::size_t InFlight() const;
    void WaitIdle();

private:
    static void RunTask(gpointer data, gpointer self);
    void Finished();

    GThreadPool* pool_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t inFlight_ = 0;
};
