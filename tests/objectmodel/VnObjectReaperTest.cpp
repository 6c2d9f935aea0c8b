// The export layer lets go of released objects a batch at a time: objects released while a batch
// lingers go with it, in one worker task, or with the next call that runs on a worker; once the
// server stops nothing lingers.
#include "server/platform/VnObjectReaper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Tracked : IVnUnknown {
    explicit Tracked(std::atomic<int>& alive) : alive_(alive) { ++alive_; }
    ~Tracked() override { --alive_; }
    std::atomic<int>& alive_;
};

// Runs each task on a thread of its own, as the worker pool would, and counts them.
class Workers {
public:
    ~Workers()
    {
        for (std::thread& thread : threads_)
            thread.join();
    }
    std::function<void(std::function<void()>)> Runner()
    {
        return [this](std::function<void()> task) {
            std::lock_guard lock(mutex_);
            ++tasks_;
            threads_.emplace_back(std::move(task));
        };
    }
    int Tasks()
    {
        std::lock_guard lock(mutex_);
        return tasks_;
    }

private:
    std::mutex mutex_;
    int tasks_ = 0;
    std::vector<std::thread> threads_;
};

template <class Condition>
bool Eventually(Condition condition)
{
    for (int i = 0; i < 1000 && !condition(); ++i)
        std::this_thread::sleep_for(5ms);
    return condition();
}

TEST(ObjectReaperTest, ObjectsReleasedWhileABatchLingersGoWithItInOneTask)
{
    std::atomic<int> alive{0};
    Workers workers;  // outlives the reaper's task
    CVnObjectReaper reaper(workers.Runner(), 200ms);
    for (int i = 0; i < 3; ++i)
        reaper.Add({std::make_shared<Tracked>(alive)});
    EXPECT_EQ(alive.load(), 3);  // still lingering
    EXPECT_TRUE(Eventually([&] { return alive.load() == 0; }));
    EXPECT_EQ(workers.Tasks(), 1);
    reaper.Add({std::make_shared<Tracked>(alive)});  // the next batch
    EXPECT_TRUE(Eventually([&] { return alive.load() == 0; }));
}

// What waits goes before the linger is over when a worker is about to serve a call, and from the
// moment the server stops.
TEST(ObjectReaperTest, WhatWaitsGoesAtOnceForTheNextCallOrTheStop)
{
    for (const bool stopping : {false, true}) {
        SCOPED_TRACE(stopping ? "the server stops" : "a worker serves the next call");
        std::atomic<int> alive{0};
        Workers workers;
        CVnObjectReaper reaper(workers.Runner(), std::chrono::hours(1));
        const auto letGo = [&] { stopping ? reaper.Hurry() : reaper.LetGoNow(); };
        reaper.Add({std::make_shared<Tracked>(alive), std::make_shared<Tracked>(alive)});
        letGo();
        EXPECT_TRUE(Eventually([&] { return alive.load() == 0; }));
        reaper.Add({std::make_shared<Tracked>(alive)});
        if (!stopping)
            letGo();
        EXPECT_TRUE(Eventually([&] { return alive.load() == 0; }));
    }
}

// A destructor that releases further objects (a server object holding others) does not wait for
// the reaper it runs on.
TEST(ObjectReaperTest, ADestructorMayHandInObjectsOfItsOwn)
{
    std::atomic<int> alive{0};
    Workers workers;
    CVnObjectReaper reaper(workers.Runner(), 10ms);
    struct Holder : Tracked {
        Holder(std::atomic<int>& alive, CVnObjectReaper& reaper) : Tracked(alive), reaper_(reaper) {}
        ~Holder() override { reaper_.Add({std::make_shared<Tracked>(alive_)}); }
        CVnObjectReaper& reaper_;
    };
    reaper.Add({std::make_shared<Holder>(alive, reaper)});
    EXPECT_TRUE(Eventually([&] { return alive.load() == 0; }));
}

}  // namespace
