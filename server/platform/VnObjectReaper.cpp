/*
 * Collects released objects in one pending vector and destroys them on a worker. Add starts a Run
 * task only when none is running; Run waits out the linger, swaps the vector out under the lock
 * and destroys the batch with the lock released. LetGoNow may take the batch first, in which case
 * Run wakes to an empty vector and ends.
 */
#include "server/platform/VnObjectReaper.h"

#include <utility>

CVnObjectReaper::CVnObjectReaper(std::function<void(std::function<void()>)> runBlocking,
                                 std::chrono::milliseconds linger)
    : runBlocking_(std::move(runBlocking)), linger_(linger)
{
}

CVnObjectReaper::~CVnObjectReaper()
{
    Hurry();
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return !running_; });
}

void CVnObjectReaper::Add(CVnObjectRegistry::Dropped dropped)
{
    if (dropped.empty())
        return;
    {
        std::lock_guard lock(mutex_);
        for (std::shared_ptr<IVnUnknown>& object : dropped)
            pending_.push_back(std::move(object));
        waiting_ = true;
        if (running_)
            return;
        running_ = true;
    }
    runBlocking_([this] { Run(); });
}

void CVnObjectReaper::LetGoNow()
{
    if (!waiting_)
        return;
    CVnObjectRegistry::Dropped batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(pending_);
        waiting_ = false;
    }
    batch.clear();
}

void CVnObjectReaper::Hurry()
{
    {
        std::lock_guard lock(mutex_);
        hurry_ = true;
    }
    hurried_.notify_all();
}

// Ends once a linger has passed without new objects; destructors run outside the lock, as they
// may join threads that hand in objects of their own.
void CVnObjectReaper::Run()
{
    std::unique_lock lock(mutex_);
    while (true) {
        // The predicate keeps a spurious wake-up from ending the linger early; once hurry_ is set
        // the wait returns at once.
        hurried_.wait_for(lock, linger_, [this] { return hurry_; });
        if (pending_.empty()) {
            running_ = false;
            done_.notify_all();
            return;
        }
        CVnObjectRegistry::Dropped batch;
        batch.swap(pending_);
        waiting_ = false;
        lock.unlock();
        batch.clear();
        lock.lock();
    }
}
