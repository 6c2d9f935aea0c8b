// The process-wide module of VnConduva: command-line entry, the lock count that keeps the server
// alive, the monitor thread that lets it linger after the last release, and the server run.
#pragma once

#include "platform/VnHResult.h"
#include "server/host/VnCommandLine.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CVnObjectServer;
class CVnInstanceGuard;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainLoop GMainLoop;

class CVnConduvaModule {
public:
    static constexpr std::uint32_t kDefaultLingerMs = 5000;   // at construction
    static constexpr std::uint32_t kServerLingerMs = 120000;  // set by the entry point
    static constexpr std::uint32_t kPauseMs = 1000;

    static CVnConduvaModule& Instance();

    CVnConduvaModule();  // tests build their own modules
    ~CVnConduvaModule();
    CVnConduvaModule(const CVnConduvaModule&) = delete;
    CVnConduvaModule& operator=(const CVnConduvaModule&) = delete;

    // The process entry: parses the arguments (without the program path) and runs the job.
    // Returns the exit code: the job's HRESULT, or -1 for a rejected command line or help.
    int Main(const std::vector<std::string>& arguments);

    // Lock count: every object handed out, the access object while a client holds it, server locks.
    long Lock();
    long Unlock();
    long LockCount() const { return lockCount_.load(); }

    // From now on the process ends as soon as the lock count reaches 0 (CheckShutdown, configure).
    void SwitchToImmediateShutdown();
    bool DelayedShutdown() const { return delayedShutdown_.load(); }

    void SetLingerTime(std::uint32_t milliseconds) { lingerMs_ = milliseconds; }
    std::uint32_t LingerTime() const { return lingerMs_.load(); }
    VnRegistrationMode Mode() const { return mode_; }

    // What "post a quit message to the main thread" does; called at most once per monitor run.
    void SetQuitHandler(std::function<void()> quit);
    void StartMonitor();
    void StopMonitor();
    // The event after the last release: starts a linger period (also used once at start, so a
    // server that nobody uses ends after the linger time).
    void SignalShutdownEvent();

private:
    HRESULT RunJob();
    HRESULT RunServer();
    HRESULT ServeUntilQuit(GDBusConnection* connection, CVnObjectServer& server, CVnInstanceGuard& guard,
                           GMainLoop* loop);
    HRESULT RunConfigure();
    HRESULT RunRegistration(bool doRegister, bool silent);
    void MonitorLoop();
    bool WaitForEvent(std::int64_t milliseconds);  // false on timeout; -1: without limit
    void PostQuit();

    std::atomic<long> lockCount_{0};
    std::atomic<bool> delayedShutdown_{true};
    std::atomic<bool> activity_{false};
    std::atomic<std::uint32_t> lingerMs_{kDefaultLingerMs};
    VnRegistrationMode mode_ = VnRegistrationMode::None;

    std::mutex eventMutex_;
    std::condition_variable eventChanged_;
    bool eventSignalled_ = false;  // auto-reset: a wait that sees it clears it
    bool stopMonitor_ = false;
    std::thread monitor_;

    std::mutex quitMutex_;
    std::function<void()> quit_;
    bool quitPosted_ = false;
};
