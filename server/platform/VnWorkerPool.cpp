#include "server/platform/VnWorkerPool.h"

#include "platform/VnGLibOwners.h"

#include <memory>
#include <stdexcept>

CVnWorkerPool::CVnWorkerPool()
{
    VnGErrorPtr error;
    pool_ = g_thread_pool_new(&CVnWorkerPool::RunTask, this, -1, FALSE, VnOut(error));
    if (pool_ == nullptr)
        throw std::runtime_error(error->message);
}

CVnWorkerPool::~CVnWorkerPool()
{
    g_thread_pool_free(pool_, FALSE, TRUE);
}

void CVnWorkerPool::Submit(std::function<void()> task)
{
    {
        std::lock_guard lock(mutex_);
        ++inFlight_;
    }
    // Handed to the pool, freed by RunTask.
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): GLib's pool takes a raw pointer
    auto* owned = new std::function<void()>(std::move(task));
    g_thread_pool_push(pool_, owned, nullptr);
}

void CVnWorkerPool::RunTask(gpointer data, gpointer self)
{
    std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
    (*task)();
    task.reset();  // whatever the task held goes before it counts as finished
    static_cast<CVnWorkerPool*>(self)->Finished();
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
