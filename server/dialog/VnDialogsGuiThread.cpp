#include "server/dialog/VnDialogsGuiThread.h"

#include <QApplication>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QThread>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef VN_HAVE_XCB
#include <xcb/xcb.h>
#endif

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

// A widget application on a thread of the library's own, ended when the library goes away.
class OwnApplication {
public:
    ~OwnApplication()
    {
        if (m_thread.joinable()) {
            QMetaObject::invokeMethod(m_application, &QCoreApplication::quit, Qt::QueuedConnection);
            m_thread.join();
        }
    }

    QCoreApplication* Start(const QString& platform)
    {
        m_arguments = {"VnConduva"};
        if (!platform.isEmpty()) {
            m_arguments.push_back("-platform");
            m_arguments.push_back(platform.toStdString());
        }
        for (std::string& argument : m_arguments) {
            m_argv.push_back(argument.data());
        }
        m_argv.push_back(nullptr);
        m_argc = static_cast<int>(m_arguments.size());

        std::promise<QCoreApplication*> started;
        m_thread = std::thread([this, &started] {
            QApplication application(m_argc, m_argv.data());
            application.setQuitOnLastWindowClosed(false);
            started.set_value(&application);
            application.exec();
        });
        m_application = started.get_future().get();
        return m_application;
    }

private:
    std::vector<std::string> m_arguments;
    std::vector<char*> m_argv;
    int m_argc = 0;
    std::thread m_thread;
    QCoreApplication* m_application = nullptr;
};

std::mutex g_startMutex;
std::mutex g_oneDialog;

QCoreApplication* Application()
{
    std::lock_guard lock(g_startMutex);
    if (QCoreApplication* existing = QCoreApplication::instance()) {
        return existing;
    }
    const CVnDialogsGuiThread::Platform platform = CVnDialogsGuiThread::ChoosePlatform();
    if (!platform.available) {
        return nullptr;
    }
    static OwnApplication own;
    return own.Start(platform.name);
}

}  // namespace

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
    QCoreApplication* application = Application();
    if (qobject_cast<QApplication*>(application) == nullptr) {
        return -1;  // none, or one without widgets
    }
    if (QThread::currentThread() == application->thread()) {
        return task();  // a dialog asked from within a dialog's own loop nests
    }
    std::lock_guard lock(g_oneDialog);
    int result = -1;
    QMetaObject::invokeMethod(application, [&result, &task] { result = task(); }, Qt::BlockingQueuedConnection);
    return result;
}
