/*
 * Runs tasks on detached threads and reuses a thread that has finished its task. Submit passes a
 * task to the most recently parked thread through that thread's Worker record, or starts a new
 * thread; Run then loops over the task, Finished and NextTask until no task comes back. The
 * counters and lists share mutex_. The destructor waits for the tasks first and then for the
 * threads, since a detached thread uses the pool up to its last step.
 */
#include "server/platform/VnWorkerPool.h"

#include "platform/VnLog.h"

#include <algorithm>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <utility>

// An idle thread: the task it is handed, or the word that the pool ends.
struct CVnWorkerPool::Worker {
    std::function<void()> next;
    bool released = false;
    std::condition_variable wake;
};

CVnWorkerPool::~CVnWorkerPool()
{
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return inFlight_ == 0; });
    ending_ = true;
    std::vector<std::shared_ptr<Worker>> waiting;
    waiting.swap(waiting_);
    for (const std::shared_ptr<Worker>& worker : waiting)
        worker->released = true;
    lock.unlock();
    for (const std::shared_ptr<Worker>& worker : waiting)
        worker->wake.notify_one();
    lock.lock();
    threadsGone_.wait(lock, [this] { return threads_ == 0; });
}

void CVnWorkerPool::Submit(std::function<void()> task)
{
    {
        std::lock_guard lock(mutex_);
        // Counted before a thread can see the task, so Finished can't run first and take the count
        // below zero.
        ++inFlight_;
    }
    if (HandToIdle(task))
        return;
    {
        std::lock_guard lock(mutex_);
        ++threads_;
    }
    try {
        std::thread(&CVnWorkerPool::Run, this, std::make_shared<Worker>(), std::move(task)).detach();
    } catch (const std::system_error& error) {
        // The task waits for the next thread that becomes free.
        LogMessage(VN_LOG_ERROR, "CVnWorkerPool::Submit", error.what());
        std::lock_guard lock(mutex_);
        --threads_;
        backlog_.push_back(std::move(task));
    }
}

bool CVnWorkerPool::HandToIdle(std::function<void()>& task)
{
    std::shared_ptr<Worker> idle;
    {
        std::lock_guard lock(mutex_);
        if (waiting_.empty())
            return false;
        idle = std::move(waiting_.back());
        waiting_.pop_back();
        idle->next = std::move(task);
    }
    // The local shared_ptr keeps the Worker alive here: its thread may already have seen the task,
    // run it and ended.
    idle->wake.notify_one();
    return true;
}

void CVnWorkerPool::Run(std::shared_ptr<Worker> self, std::function<void()> task)
{
    // A thread is named after the one that started it: usually GDBus's reader thread.
    ::pthread_setname_np(::pthread_self(), "vn-worker");
    while (task) {
        task();
        task = nullptr;  // whatever the task held goes before it counts as finished
        Finished();
        task = NextTask(self);
    }
    std::lock_guard lock(mutex_);
    // Notifying under the lock keeps the destructor from destroying the condition variable during
    // the call.
    if (--threads_ == 0)
        threadsGone_.notify_all();
}

std::function<void()> CVnWorkerPool::NextTask(const std::shared_ptr<Worker>& self)
{
    std::unique_lock lock(mutex_);
    if (!backlog_.empty()) {
        std::function<void()> task = std::move(backlog_.front());
        backlog_.pop_front();
        return task;
    }
    if (ending_)
        return {};
    // Decided once, on parking: with two threads already waiting, a third gets 500 ms instead of
    // 15 s.
    const bool kept = waiting_.size() < kKeptIdle;
    waiting_.push_back(self);
    const auto handed = [&] { return static_cast<bool>(self->next) || self->released; };
    const bool woken =
        kept ? self->wake.wait_for(lock, kKeptFor, handed) : self->wake.wait_for(lock, kSpareFor, handed);
    if (!woken) {
        // A timeout means neither next nor released was set, so self is still in the list and find
        // succeeds.
        waiting_.erase(std::find(waiting_.begin(), waiting_.end(), self));
        return {};
    }
    return std::exchange(self->next, nullptr);  // none when the pool ends
}

void CVnWorkerPool::Finished()
{
    std::lock_guard lock(mutex_);
    if (--inFlight_ == 0)
        idle_.notify_all();
}

std::size_t CVnWorkerPool::InFlight() const
{
    std::lock_guard lock(mutex_);
    return inFlight_;
}

void CVnWorkerPool::WaitIdle()
{
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return inFlight_ == 0; });
}
