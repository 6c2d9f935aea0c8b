#include "server/dialog/VnDialogsGuiThread.h"

#include <QApplication>
#include <QDialog>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifdef VN_HAVE_XCB
#include <xcb/xcb.h>
#endif

#include <glib.h>

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include "platform/VnLog.h"

namespace {

bool XDisplayReachable()
{
#ifdef VN_HAVE_XCB
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool reachable = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return reachable;
#else
    return true;
#endif
}

bool WaylandPluginInstalled()
{
    return QFileInfo::exists(QLibraryInfo::path(QLibraryInfo::PluginsPath) +
                             QStringLiteral("/platforms/libqwayland-generic.so"));
}

// Qt's GLib event dispatcher runs GLib's default main context on the application's thread. While
// another thread holds that context (a GLib main loop, as in the server), the dialog would never
// see an event and its caller would wait for good; the host must start Qt without that dispatcher
// (QT_NO_GLIB) before it runs its loop. Without it the question is refused instead of hanging.
bool MainContextHeldElsewhere()
{
    if (!qEnvironmentVariableIsEmpty("QT_NO_GLIB")) {
        return false;
    }
    GMainContext* context = g_main_context_default();
    if (!g_main_context_acquire(context)) {
        return true;
    }
    g_main_context_release(context);
    return false;
}

// The library's own dialog thread. Every Qt object of the library lives on it. A widget
// application exists only while a dialog is up, so when the process exits this thread is idle
// outside Qt and Qt's global objects are torn down with nothing running on top of them.
class DialogThread {
public:
    static DialogThread& Instance()
    {
        static DialogThread thread;
        return thread;
    }

    ~DialogThread()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        if (!m_thread.joinable()) {
            return;
        }
        if (s_applicationActive) {
            m_thread.detach();  // exit while a dialog is open: the process ends it
        } else {
            m_thread.join();
        }
    }

    // Runs task with a widget application on this thread; -1 when there is no display, or none
    // since a display went away under a question.
    int Execute(const std::function<int()>& task)
    {
        std::unique_lock lock(m_mutex);
        if (m_displayLost) {
            LogMessage(VN_LOG_ERROR, "CVnDialogsGuiThread::Run",
                       "The display went away while a question was shown: no question can be shown until the server "
                       "is started again; the question counts as cancelled.");
            return -1;
        }
        if (!m_thread.joinable()) {
            m_thread = std::thread([this] { _serve(); });
            _guardExit();
        }
        std::promise<int> result;
        m_answer = &result;
        m_task = [this, &task] { _answer(_runWithApplication(task)); };
        lock.unlock();
        m_wake.notify_all();
        return result.get_future().get();
    }

    static inline std::atomic<bool> s_applicationActive{false};

private:
    DialogThread() = default;

    void _answer(int value)
    {
        std::lock_guard lock(m_mutex);
        if (m_answer != nullptr) {
            std::exchange(m_answer, nullptr)->set_value(value);
        }
    }

    // Qt's X11 plugin ends the process with exit() when the connection to the display breaks. On
    // this thread, with a question up, the question is answered as cancelled and the thread
    // stays parked for good: Qt's state on it is gone with the connection, and unwinding through
    // Qt's frames is not safe. The process and every other call go on.
    static void _onExit(int status)
    {
        DialogThread& self = Instance();
        if (std::this_thread::get_id() != self.m_thread.get_id() || !s_applicationActive) {
            return;
        }
        {
            std::lock_guard lock(self.m_mutex);
            self.m_displayLost = true;
        }
        LogMessage(VN_LOG_ERROR_CODE, "CVnDialogsGuiThread::Run",
                   "The connection to the display broke while a question was shown: the question counts as cancelled.",
                   status);
        self._answer(-1);
        for (;;) {
            ::pause();
        }
    }

    // The server exports VnSetExitGuard; other hosts (tests, Qt programs) have none to set.
    static void _guardExit()
    {
        using SetGuard = void (*)(void (*)(int));
        if (auto set = reinterpret_cast<SetGuard>(::dlsym(RTLD_DEFAULT, "VnSetExitGuard"))) {
            set(&DialogThread::_onExit);
        }
    }

    void _serve()
    {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return m_stop || m_task != nullptr; });
                if (m_task == nullptr) {
                    return;
                }
                task = std::exchange(m_task, nullptr);
            }
            task();
        }
    }

    static int _refuseWithoutDisplay()
    {
        LogMessage(VN_LOG_ERROR, "CVnDialogsGuiThread::Run",
                   "No display to show the question on: the question counts as cancelled.");
        return -1;
    }

    static int _runWithApplication(const std::function<int()>& task)
    {
        const CVnDialogsGuiThread::Platform platform = CVnDialogsGuiThread::ChoosePlatform();
        if (!platform.available) {
            return _refuseWithoutDisplay();
        }
        if (MainContextHeldElsewhere()) {
            LogMessage(VN_LOG_ERROR, "CVnDialogsGuiThread::Run",
                       "GLib's main context is run by another thread and QT_NO_GLIB is not set: no dialog");
            return -1;
        }
        std::vector<std::string> arguments{"VnConduva"};
        if (!platform.name.isEmpty()) {
            // The display may go away between the probe and Qt's own connection (an X server that
            // restarts). Qt ends the process when no platform of its list starts; with the
            // off-screen one as the last resort it starts that instead, and the question is refused.
            arguments.push_back("-platform");
            arguments.push_back(platform.name.toStdString() + ";offscreen");
        }
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        int argc = static_cast<int>(arguments.size());

        s_applicationActive = true;
        int result = -1;
        {
            QApplication application(argc, argv.data());
            application.setQuitOnLastWindowClosed(false);
            result = platform.name.isEmpty() || QGuiApplication::platformName() == platform.name
                         ? task()
                         : _refuseWithoutDisplay();
        }
        s_applicationActive = false;
        return result;
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::function<void()> m_task;
    std::promise<int>* m_answer = nullptr;  // the waiting caller's, while a question is up
    bool m_displayLost = false;
    bool m_stop = false;
    std::thread m_thread;
};

std::mutex g_oneDialog;

// The questions by the thread that asks them, so that a question can be closed when the call that
// asked it is given up, whether it is up already or still waits for its turn.
class QuestionCancels {
public:
    static QuestionCancels& Instance()
    {
        static QuestionCancels cancels;
        return cancels;
    }

    void Begin(pthread_t asker)
    {
        std::lock_guard lock(m_mutex);
        m_cancelled[asker] = false;
    }
    void End(pthread_t asker)
    {
        std::lock_guard lock(m_mutex);
        m_cancelled.erase(asker);
        if (m_showing == asker) {
            m_showing.reset();
        }
    }

    // On the dialogs' thread, before the dialog opens; false: it was cancelled while it waited.
    bool StartShowing(pthread_t asker)
    {
        std::lock_guard lock(m_mutex);
        const auto found = m_cancelled.find(asker);
        if (found != m_cancelled.end() && found->second) {
            return false;
        }
        m_showing = asker;
        ++m_shown;
        return true;
    }
    void StopShowing()
    {
        std::lock_guard lock(m_mutex);
        m_showing.reset();
    }

    void Cancel(pthread_t asker)
    {
        std::lock_guard lock(m_mutex);
        const auto found = m_cancelled.find(asker);
        if (found == m_cancelled.end()) {
            return;
        }
        found->second = true;
        if (m_showing != asker) {
            return;
        }
        // The application lives while a question is shown (m_showing is reset before it goes), so
        // the event can be posted; it does nothing if another question is up by the time it runs.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [shown = m_shown] {
                if (Instance().IsShowing(shown)) {
                    RejectOpenDialogs();
                }
            },
            Qt::QueuedConnection);
    }

private:
    bool IsShowing(std::uint64_t shown)
    {
        std::lock_guard lock(m_mutex);
        return m_showing.has_value() && m_shown == shown;
    }

    // Every dialog that is open, inner ones too (a message box over the property sheet).
    static void RejectOpenDialogs()
    {
        LogMessage(VN_LOG_INFO, "CVnDialogsGuiThread::Run",
                   "The call that asked the question was given up: the question is closed as cancelled.");
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<QDialog*>(widget); dialog != nullptr && dialog->isVisible()) {
                dialog->reject();
            }
        }
    }

    std::mutex m_mutex;
    std::map<pthread_t, bool> m_cancelled;  // the threads waiting on a question: cancelled or not
    std::optional<pthread_t> m_showing;     // the asker of the question up
    std::uint64_t m_shown = 0;              // counts the questions shown
};

// Registers the calling thread's question for the time of the call.
class QuestionOfThisThread {
public:
    QuestionOfThisThread() { QuestionCancels::Instance().Begin(m_asker); }
    ~QuestionOfThisThread() { QuestionCancels::Instance().End(m_asker); }
    QuestionOfThisThread(const QuestionOfThisThread&) = delete;
    QuestionOfThisThread& operator=(const QuestionOfThisThread&) = delete;

    // task, unless the question was cancelled before it could be shown (then 0, as a Cancel).
    std::function<int()> Guard(const std::function<int()>& task) const
    {
        return [asker = m_asker, &task] {
            if (!QuestionCancels::Instance().StartShowing(asker)) {
                return 0;
            }
            const int result = task();
            QuestionCancels::Instance().StopShowing();
            return result;
        };
    }

private:
    pthread_t m_asker = ::pthread_self();
};

}  // namespace

extern "C" void VnDialogs_CancelQuestion(pthread_t asker) { QuestionCancels::Instance().Cancel(asker); }

CVnDialogsGuiThread::Platform CVnDialogsGuiThread::ChoosePlatform()
{
    const QString requested = qEnvironmentVariable("QT_QPA_PLATFORM");
    if (!requested.isEmpty()) {
        return {!requested.startsWith(QLatin1String("xcb")) || XDisplayReachable(), QString()};
    }
    if (!qEnvironmentVariable("DISPLAY").isEmpty() && XDisplayReachable()) {
        return {true, QStringLiteral("xcb")};
    }
    if (!qEnvironmentVariable("WAYLAND_DISPLAY").isEmpty() && WaylandPluginInstalled()) {
        return {true, QStringLiteral("wayland")};
    }
    return {};
}

int CVnDialogsGuiThread::Run(const std::function<int()>& task)
{
    QCoreApplication* existing = QCoreApplication::instance();
    if (existing != nullptr && !DialogThread::s_applicationActive) {
        // The process has an application of its own (a Qt program, the tests): use its thread.
        if (qobject_cast<QApplication*>(existing) == nullptr) {
            return -1;  // one without widgets
        }
        if (QThread::currentThread() == existing->thread()) {
            return task();  // a dialog asked from within a dialog's own loop nests
        }
        const QuestionOfThisThread question;
        const std::function<int()> guarded = question.Guard(task);
        std::lock_guard lock(g_oneDialog);
        int result = -1;
        QMetaObject::invokeMethod(
            existing, [&result, &guarded] { result = guarded(); }, Qt::BlockingQueuedConnection);
        return result;
    }
    const QuestionOfThisThread question;
    const std::function<int()> guarded = question.Guard(task);
    std::lock_guard lock(g_oneDialog);
    return DialogThread::Instance().Execute(guarded);
}
