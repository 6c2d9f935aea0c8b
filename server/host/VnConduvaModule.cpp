/*
 * Turns the parsed command line into one job and, for the embedding job, serves objects over D-Bus
 * on the calling thread's main loop. Lock and Unlock move a count; when it falls to zero, the
 * monitor thread waits out a linger period and, if nothing else happened, posts a quit through the
 * handler that the server run installed. The run then gives up guard and name, drains what was
 * already delivered and stops. Order matters: the handler is set before the monitor starts, and
 * the monitor is joined before the handler is cleared.
 */
#include "server/host/VnConduvaModule.h"

#include <cstdio>

#include "server/host/VnConduvaObject.h"
#include "server/host/VnInstanceGuard.h"
#include "platform/VnLog.h"
#include "server/host/VnMessages.h"
#include "server/host/VnRegistration.h"
#include "platform/VnDBusProtocol.h"
#include "platform/VnGLibOwners.h"
#include "server/platform/VnObjectServer.h"

#include <gio/gio.h>

#include <chrono>

namespace {

// With this flag the bus refuses at once instead of queueing the caller behind the present owner,
// so RequestName gives a final answer.
constexpr guint32 kRequestNameDoNotQueue = 4;
constexpr guint32 kRequestNamePrimaryOwner = 1;

// Blocks until the bus answers and accepts only a reply of one uint32, which both name calls give.
// On failure it logs, returns false and leaves answer as it was.
bool CallBus(GDBusConnection* connection, const char* method, GVariant* arguments, guint32& answer)
{
    VnGErrorPtr error;
    const VnGVariantPtr reply(g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                          "org.freedesktop.DBus", method, arguments,
                                                          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                                          VnOut(error)));
    if (!reply) {
        LogMessage(VN_LOG_ERROR, "CVnConduvaModule::RunServer", error->message);
        return false;
    }
    g_variant_get(reply.get(), "(u)", &answer);
    return true;
}

}  // namespace

CVnConduvaModule& CVnConduvaModule::Instance()
{
    static CVnConduvaModule module;
    return module;
}

CVnConduvaModule::CVnConduvaModule() = default;

// Destroying a std::thread that is still joinable terminates the process, so the monitor is joined
// first.
CVnConduvaModule::~CVnConduvaModule() { StopMonitor(); }

int CVnConduvaModule::Main(const std::vector<std::string>& arguments)
{
    SetLingerTime(kServerLingerMs);
    CVnCommandLine commandLine(arguments);
    switch (commandLine.Parse()) {
    case CVnCommandLine::Outcome::Help:
        VnShowMessage(VnUsageText(""), false);
        return -1;
    case CVnCommandLine::Outcome::Error:
        VnShowMessage(VnUsageText(commandLine.ErrorText()), true);
        return -1;
    case CVnCommandLine::Outcome::StrayArguments:
        VnShowMessage(VnUsageText(VN_IDS_UNKNOWN_ARGUMENTS), true);
        return -1;
    case CVnCommandLine::Outcome::Job:
        break;
    }
    mode_ = commandLine.Mode();
    // A command line can parse without error and still choose no job.
    if (mode_ == VnRegistrationMode::None) {
        VnShowMessage(VnUsageText(VN_IDS_NO_JOB), true);
        return -1;
    }
    return RunJob();
}

HRESULT CVnConduvaModule::RunJob()
{
    switch (mode_) {
    case VnRegistrationMode::Configure: return RunConfigure();
    case VnRegistrationMode::Register: return RunRegistration(true, false);
    case VnRegistrationMode::SilentRegister: return RunRegistration(true, true);
    case VnRegistrationMode::Unregister: return RunRegistration(false, false);
    case VnRegistrationMode::SilentUnregister: return RunRegistration(false, true);
    case VnRegistrationMode::Embedding: return RunServer();
    case VnRegistrationMode::None: break;
    }
    return -1;
}

HRESULT CVnConduvaModule::RunConfigure()
{
    std::shared_ptr<CVnConduvaObject> access = CreateVnConduvaObject();
    const HRESULT hr = access ? access->ShowConfigurationDialog(0) : E_OUTOFMEMORY;
    if (hr == VN_E_LIBRARY_MISSING)
        std::fputs("VnConduva: the configuration dialog can't be shown here: there is no display, or the dialogs "
                   "module is missing.\n", stderr);
    // This job installs no quit handler, so a quit posted here is dropped in PostQuit and the
    // process ends by returning from Main.
    SwitchToImmediateShutdown();
    access.reset();
    return hr;
}

HRESULT CVnConduvaModule::RunRegistration(bool doRegister, bool silent)
{
    const CVnRegistration registration = CVnRegistration::ForThisProcess();
    const HRESULT hr = doRegister ? registration.Register() : registration.Unregister();
    if (silent)
        return hr;
    if (SUCCEEDED(hr))
        VnShowMessage(doRegister ? VN_IDS_REGISTER_OK : VN_IDS_UNREGISTER_OK, false);
    else
        VnShowMessage(VnFormatText(doRegister ? VN_IDS_REGISTER_FAILED : VN_IDS_UNREGISTER_FAILED,
                                   VnSystemErrorText(hr)),
                      true);
    return hr;
}

// The server run: guard, objects, bus name, main loop; then give the name up, drain, end.
HRESULT CVnConduvaModule::RunServer()
{
    // Taken before the bus is touched, so a second server ends here without asking for the name.
    CVnInstanceGuard guard;
    if (!guard.Acquire())
        return E_FAIL;
    VnGErrorPtr error;
    const VnGObjectPtr<GDBusConnection> owned(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, VnOut(error)));
    if (!owned) {
        LogMessage(VN_LOG_ERROR, "CVnConduvaModule::RunServer", error->message);
        return E_FAIL;
    }
    GDBusConnection* connection = owned.get();
    // GLib ends the process when a connection from g_bus_get_sync closes, unless this is switched
    // off; the drain and the cleanup below have to run instead.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    const gulong closedHandler = g_signal_connect_swapped(connection, "closed", G_CALLBACK(g_main_loop_quit), loop);
    // Posted as an idle so that a quit that comes before the loop runs is not lost.
    SetQuitHandler([loop] {
        // The source holds its own reference to the loop, dropped by the destroy notify, so it
        // stays valid however late it runs.
        g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer data) { g_main_loop_quit(static_cast<GMainLoop*>(data)); return G_SOURCE_REMOVE; },
                        g_main_loop_ref(loop), reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
    });

    HRESULT hr = S_OK;
    {
        CVnObjectServer server(connection, {[this] { Lock(); }, [this] { Unlock(); },
                                            [] { return std::static_pointer_cast<IVnConduva>(CreateVnConduvaObject()); }});
        hr = ServeUntilQuit(connection, server, guard, loop);
        // Also reached when ServeUntilQuit failed before starting the monitor; StopMonitor then
        // has nothing to join.
        StopMonitor();
        server.Stop();
    }
    // GDBus writes messages from a worker thread, so the last replies could still be queued when
    // the process ends.
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    // The signal handler and the quit handler both carry the bare loop pointer, and the loop is
    // released when this method returns.
    g_signal_handler_disconnect(connection, closedHandler);
    SetQuitHandler(nullptr);
    return hr;
}

HRESULT CVnConduvaModule::ServeUntilQuit(GDBusConnection* connection, CVnObjectServer& server,
                                         CVnInstanceGuard& guard, GMainLoop* loop)
{
    VnGErrorPtr error;
    if (!server.Start(VnOut(error))) {
        LogMessage(VN_LOG_ERROR, "CVnConduvaModule::RunServer", error->message);
        return E_FAIL;
    }
    // Before the name is owned, so that the first client finds the socket.
    std::string failure;
    const char* runtimeFolder = g_getenv("XDG_RUNTIME_DIR");
    // Without the socket clients still have the bus, so a failure is only a warning. An unset
    // folder is passed as an empty string.
    if (!server.ListenDirect(runtimeFolder != nullptr ? runtimeFolder : "", failure))
        LogMessage(VN_LOG_WARNING, "CVnConduvaModule::RunServer",
                   ("No direct socket, the bus alone: " + failure).c_str());
    StartMonitor();
    SignalShutdownEvent();
    guint32 answer = 0;
    if (!CallBus(connection, "RequestName", g_variant_new("(su)", VN_BUS_NAME, kRequestNameDoNotQueue), answer) ||
        answer != kRequestNamePrimaryOwner)
        return E_FAIL;  // another process serves the name
    g_main_loop_run(loop);
    // First the name goes (and the guard with it, so that the next server can start), then
    // whatever the bus and the connected peers delivered before that is served to the end. New
    // clients find the next server through the bus; the socket goes now.
    server.StopListening();
    guard.Release();
    // The answer is not looked at: the drain follows either way.
    CallBus(connection, "ReleaseName", g_variant_new("(s)", VN_BUS_NAME), answer);
    while (true) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        // Calls, locks and ready event sources must all be at rest in the same look. While the bus
        // is open there is no time limit, so a lock still held keeps the drain going.
        if (server.CallsInFlight() == 0 && LockCount() == 0 && !g_main_context_pending(nullptr))
            break;
        if (g_dbus_connection_is_closed(connection)) {
            // The bus went away: nobody can reach the objects or wait for a reply any more.
            server.CancelAllCalls();
            // The lock count is left out here, since a lock whose holder is cut off might never be
            // released.
            if (server.CallsInFlight() == 0)
                break;
        }
        g_usleep(5000);
    }
    // g_usleep takes microseconds: 1000 ms times 1000 is one second.
    if (DelayedShutdown() && !g_dbus_connection_is_closed(connection))
        g_usleep(kPauseMs * 1000);
    return S_OK;
}

// Taking a lock does not wake the monitor; MonitorLoop reads the count when the linger period
// ends.
long CVnConduvaModule::Lock() { return ++lockCount_; }

long CVnConduvaModule::Unlock()
{
    // The decision uses the value this decrement returned, so of several threads unlocking at once
    // only the one that reached zero acts.
    const long count = --lockCount_;
    if (count == 0) {
        if (delayedShutdown_) {
            // Set before the event is signalled. The other way round, the monitor could take the
            // event and clear the flag first; the late true would then make it skip the quit and
            // wait without limit.
            activity_ = true;
            SignalShutdownEvent();
        } else {
            PostQuit();
        }
    }
    return count;
}

void CVnConduvaModule::SwitchToImmediateShutdown()
{
    // Cleared before the count is read: an Unlock that reaches zero meanwhile either sees the flag
    // or has its zero seen here. If both post, PostQuit drops the second.
    delayedShutdown_ = false;
    if (lockCount_.load() == 0)
        PostQuit();
}

void CVnConduvaModule::SetQuitHandler(std::function<void()> quit)
{
    std::lock_guard lock(quitMutex_);
    quit_ = std::move(quit);
    quitPosted_ = false;
}

void CVnConduvaModule::PostQuit()
{
    std::function<void()> quit;
    {
        std::lock_guard lock(quitMutex_);
        // A quit without a handler is dropped without setting quitPosted_, so it does not block
        // one posted after a handler is set.
        if (quitPosted_ || !quit_)
            return;
        quitPosted_ = true;
        quit = quit_;
    }
    // Called outside the lock, so that a handler that calls SetQuitHandler does not deadlock.
    quit();
}

void CVnConduvaModule::SignalShutdownEvent()
{
    {
        std::lock_guard lock(eventMutex_);
        eventSignalled_ = true;
    }
    eventChanged_.notify_all();
}

// False means timeout or stop, so MonitorLoop asks for the stop flag separately. The event is a
// flag, not a count: a signal sent before the wait is still found, and several sent before it
// merge into one.
bool CVnConduvaModule::WaitForEvent(std::int64_t milliseconds)
{
    std::unique_lock lock(eventMutex_);
    const auto ready = [this] { return eventSignalled_ || stopMonitor_; };
    if (milliseconds < 0)
        eventChanged_.wait(lock, ready);
    else if (!eventChanged_.wait_for(lock, std::chrono::milliseconds(milliseconds), ready))
        return false;
    if (stopMonitor_)
        return false;
    eventSignalled_ = false;
    return true;
}

void CVnConduvaModule::StartMonitor()
{
    // The thread stays joinable after MonitorLoop has returned, so a new run needs StopMonitor
    // first.
    if (monitor_.joinable())
        return;
    {
        std::lock_guard lock(eventMutex_);
        stopMonitor_ = false;
    }
    monitor_ = std::thread([this] { MonitorLoop(); });
}

// Must not run on the monitor thread, which would join itself; the quit handler can be called
// there. The join happens outside eventMutex_, because the monitor needs that mutex to see the
// stop flag.
void CVnConduvaModule::StopMonitor()
{
    {
        std::lock_guard lock(eventMutex_);
        stopMonitor_ = true;
    }
    eventChanged_.notify_all();
    if (monitor_.joinable())
        monitor_.join();
}

void CVnConduvaModule::MonitorLoop()
{
    const auto stopping = [this] {
        std::lock_guard lock(eventMutex_);
        return stopMonitor_;
    };
    while (true) {
        if (!WaitForEvent(-1))
            return;
        // Each event restarts the full period. With 120000 ms, an event at 0 s and another at 100
        // s bring the end to 220 s.
        do {
            activity_ = false;
        } while (WaitForEvent(lingerMs_.load()));
        if (stopping())
            return;
        // With a lock held the monitor goes back to the unlimited wait; the Unlock that reaches
        // zero signals it again.
        if (activity_ || lockCount_.load() != 0)
            continue;
        // New activations stop here; the quit gives the bus name up before anything else.
        if (lockCount_.load() == 0 && !activity_) {
            PostQuit();
            return;
        }
    }
}
