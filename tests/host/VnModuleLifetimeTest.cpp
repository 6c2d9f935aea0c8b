// The lifetime rules of the module in-process, with short linger times: when the last release
// lets the process end, and when activity keeps it.
#include "server/host/VnConduvaModule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

class ModuleLifetimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        module_.SetQuitHandler([this] {
            std::lock_guard lock(mutex_);
            ++quits_;
            changed_.notify_all();
        });
    }

    int Quits()
    {
        std::lock_guard lock(mutex_);
        return quits_;
    }

    bool AwaitQuit()
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return quits_ > 0; });
    }

    CVnConduvaModule module_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int quits_ = 0;
};

TEST_F(ModuleLifetimeTest, DefaultsBeforeTheEntryPoint)
{
    EXPECT_EQ(module_.LingerTime(), 5000u);
    EXPECT_TRUE(module_.DelayedShutdown());
    EXPECT_EQ(CVnConduvaModule::kServerLingerMs, 120000u);
    EXPECT_EQ(CVnConduvaModule::kPauseMs, 1000u);
}

TEST_F(ModuleLifetimeTest, TheLastReleaseEndsTheProcessAfterTheLinger)
{
    module_.SetLingerTime(50);
    module_.StartMonitor();
    module_.Lock();
    module_.Lock();
    EXPECT_EQ(module_.Unlock(), 1);
    EXPECT_EQ(module_.Unlock(), 0);
    EXPECT_TRUE(AwaitQuit());
    EXPECT_EQ(Quits(), 1);
}

TEST_F(ModuleLifetimeTest, ALockTakenDuringTheLingerKeepsTheProcess)
{
    module_.SetLingerTime(30);
    module_.StartMonitor();
    module_.Lock();
    module_.Unlock();
    module_.Lock();  // a new activation while lingering
    // Several linger periods pass; with a lock held the monitor never quits.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Quits(), 0);
    module_.Unlock();
    EXPECT_TRUE(AwaitQuit());
}

TEST_F(ModuleLifetimeTest, WithoutLingerTheLastReleaseQuitsAtOnce)
{
    module_.SetLingerTime(60000);
    module_.StartMonitor();
    module_.Lock();
    module_.SwitchToImmediateShutdown();
    EXPECT_EQ(Quits(), 0);
    module_.Unlock();
    EXPECT_EQ(Quits(), 1);  // posted by the release itself, not by the monitor
    EXPECT_FALSE(module_.DelayedShutdown());
}

TEST_F(ModuleLifetimeTest, ImmediateShutdownWithNothingLockedQuitsAtOnce)
{
    module_.SwitchToImmediateShutdown();
    EXPECT_EQ(Quits(), 1);
}

TEST_F(ModuleLifetimeTest, ALongLingerDoesNotQuitRightAway)
{
    module_.SetLingerTime(60000);
    module_.StartMonitor();
    module_.Lock();
    module_.Unlock();
    EXPECT_EQ(Quits(), 0);
    module_.StopMonitor();  // ends the wait without quitting
    EXPECT_EQ(Quits(), 0);
}

}  // namespace
