// Lets go of the objects no client holds any more, off the bus thread, a batch at a time. Waking a
// worker for every Release costs more than the destructors themselves: the three Releases that end
// a GET woke three threads just as the client's next call went through the bus. Objects handed in
// wait until the next call that runs on a worker lets them go before it starts (a request's next
// Execute so finds the connections of the one before back in their pool), or at the latest for a
// linger (the first object of a batch starts it) and then go together on one worker; while a
// batch waits, more objects join it without waking anything.
#pragma once

#include "server/platform/VnObjectRegistry.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

class CVnObjectReaper {
public:
    static constexpr std::chrono::milliseconds kLinger{5};

    // runBlocking: runs a task on a worker (the server's pool, which waits for it when it stops).
    explicit CVnObjectReaper(std::function<void(std::function<void()>)> runBlocking,
                             std::chrono::milliseconds linger = kLinger);
    // Lets go of what waits and waits for the worker that does it.
    ~CVnObjectReaper();
    CVnObjectReaper(const CVnObjectReaper&) = delete;
    CVnObjectReaper& operator=(const CVnObjectReaper&) = delete;

    // Never waits; the objects have been told already that no client holds them.
    void Add(CVnObjectRegistry::Dropped dropped);
    // On a worker, before it serves a call: lets go of what waits, here and now.
    void LetGoNow();
    // From now on nothing lingers: what waits goes at once (the server stops).
    void Hurry();

private:
    void Run();

    std::function<void(std::function<void()>)> runBlocking_;
    const std::chrono::milliseconds linger_;
    std::mutex mutex_;
    std::condition_variable hurried_;
    std::condition_variable done_;  // no worker holds a batch
    CVnObjectRegistry::Dropped pending_;
    bool running_ = false;  // a worker holds the batch
    bool hurry_ = false;
    std::atomic<bool> waiting_{false};  // pending_ holds objects: LetGoNow looks without the lock
};
