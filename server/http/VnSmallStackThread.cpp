#include "server/http/VnSmallStackThread.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <vector>

struct CVnSmallStackThread::Completion {
    std::mutex lock;
    std::condition_variable ended;
    bool finished = false;

    void Finish()
    {
        std::lock_guard guard(lock);
        finished = true;
        ended.notify_all();
    }
};

namespace {

struct Job {
    std::function<void()> body;
    std::shared_ptr<CVnSmallStackThread::Completion> done;
};

// A thread waiting for its next body. Whoever hands it one wakes it after letting go of the park's
// lock (woken under the lock, the thread would at once wait for the lock: two more task
// switches), so the thread and the one handing it a body share it.
struct ParkedThread {
    std::size_t stackBytes = 0;
    std::optional<Job> next;
    std::condition_variable wake;
};

struct ThreadPark {
    std::mutex lock;
    std::vector<std::shared_ptr<ParkedThread>> idle;  // the most recently parked last
};

ThreadPark& Park()
{
    // Parked threads may outlive every static.
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): leaked on purpose
    static ThreadPark* park = new ThreadPark;
    return *park;
}

// Hands the job to a parked thread with that stack size; false when none waits.
bool HandToParked(Job& job, std::size_t stackBytes)
{
    ThreadPark& park = Park();
    std::shared_ptr<ParkedThread> thread;
    {
        std::lock_guard guard(park.lock);
        const auto parked = std::find_if(park.idle.rbegin(), park.idle.rend(),
                                         [&](const auto& idle) { return idle->stackBytes == stackBytes; });
        if (parked == park.idle.rend())
            return false;
        thread = std::move(*parked);
        park.idle.erase(std::next(parked).base());
        thread->next = std::move(job);
    }
    thread->wake.notify_one();
    return true;
}

// Waits for the next job; none when the park is full or nobody came in time.
std::optional<Job> WaitForNextJob(std::size_t stackBytes)
{
    ThreadPark& park = Park();
    const auto self = std::make_shared<ParkedThread>();
    self->stackBytes = stackBytes;
    std::unique_lock guard(park.lock);
    if (park.idle.size() >= CVnSmallStackThread::kMostParked)
        return std::nullopt;
    park.idle.push_back(self);
    self->wake.wait_for(guard, CVnSmallStackThread::kParkedFor, [&] { return self->next.has_value(); });
    if (!self->next)
        park.idle.erase(std::find(park.idle.begin(), park.idle.end(), self));
    return std::move(self->next);
}

struct ThreadStart {
    Job first;
    std::size_t stackBytes;
};

void* RunJobs(void* parameter)
{
    const std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(parameter));
    std::optional<Job> job = std::move(start->first);
    while (job) {
        job->body();
        job->body = nullptr;  // what the body holds goes before its owner is told it ended
        job->done->Finish();
        job = WaitForNextJob(start->stackBytes);
    }
    return nullptr;
}

}  // namespace

CVnSmallStackThread::~CVnSmallStackThread() { Join(); }

bool CVnSmallStackThread::Start(std::function<void()> body, std::size_t stackBytes)
{
    if (m_done)
        return false;
    Job job {std::move(body), std::make_shared<Completion>()};
    auto done = job.done;
    if (HandToParked(job, stackBytes)) {
        m_done = std::move(done);
        return true;
    }
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0)
        return false;
    ::pthread_attr_setstacksize(&attributes, stackBytes);
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    auto start = std::make_unique<ThreadStart>(ThreadStart {std::move(job), stackBytes});
    pthread_t thread {};
    const bool started = ::pthread_create(&thread, &attributes, &RunJobs, start.get()) == 0;
    ::pthread_attr_destroy(&attributes);
    if (!started)
        return false;
    static_cast<void>(start.release());  // the thread owns it now
    m_done = std::move(done);
    return true;
}

void CVnSmallStackThread::Join()
{
    if (!m_done)
        return;
    std::unique_lock guard(m_done->lock);
    m_done->ended.wait(guard, [&] { return m_done->finished; });
    guard.unlock();
    m_done.reset();
}
