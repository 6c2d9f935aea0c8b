// The real dialogs module in the server process, as a user at a desktop meets it: under an X
// server of the test's own, a client asks over the bus (the configuration dialog, a proxy's
// credentials through an interactive transfer via squid, an untrusted certificate of an HTTPS
// origin), the test answers in the window with XTEST pointer and key events, and the reply
// arrives; while a dialog is up, other clients' calls are answered.
//
// Where the buttons are is learnt from a twin of the dialog that the test lays out at the real
// window's size with the same Qt on the same display, so the clicks land on the real buttons.
// VN_DIALOG_SCREENSHOTS=<folder> saves a picture of each real window there.
// GLib's headers first: Qt's keyword macros ("signals") must not reach them.
#include "tests/e2e/VnEndToEndSupport.h"
#include "tests/e2e/VnXTestUser.h"
#include "tests/http/VnTestNginx.h"
#include "tests/support/VnTestXvfb.h"

#include "server/dialog/VnCertificateDialog.h"
#include "server/dialog/VnConduvaPropertySheet.h"
#include "server/dialog/VnCredentialsDialog.h"

#include <QApplication>
#include <QLayout>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace vne2e;
using namespace std::chrono_literals;

constexpr std::int32_t kInteractive = 1;
const std::string kVersion = "1.73.02.0125";
const std::string kProxyUser = "proxyuser";
const std::string kProxyPassword = "geheim42";  // letters and digits: typed key by key

// The display, and the test's own application on it for the twins and the screenshots. Set up
// before any bus starts, so that the activated server inherits DISPLAY. QT_NO_GLIB is left as it
// is: keeping the dialogs off the server's main loop is the server's own business.
class XvfbEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (!m_xvfb.Start())
            return;
        ::setenv("DISPLAY", m_xvfb.Display().c_str(), 1);
        ::unsetenv("QT_QPA_PLATFORM");
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("XDG_CURRENT_DESKTOP");
        static int argc = 1;
        static char name[] = "test_e2e_dialogs";
        static char* argv[] = {name, nullptr};
        m_application = std::make_unique<QApplication>(argc, argv);
        m_user = std::make_unique<CVnXTestUser>(m_xvfb.Display());
    }
    void TearDown() override
    {
        m_user.reset();
        m_application.reset();
    }
    bool Ready() const { return m_user != nullptr && m_user->Ready(); }
    const CVnXTestUser& User() const { return *m_user; }

private:
    CVnTestXvfb m_xvfb;
    std::unique_ptr<QApplication> m_application;
    std::unique_ptr<CVnXTestUser> m_user;
};

XvfbEnvironment* const g_x = static_cast<XvfbEnvironment*>(::testing::AddGlobalTestEnvironment(new XvfbEnvironment));

// Lays the twin out at the real window's size; where the middle of the control is on the screen.
// control: an object name, or the text of a push button.
QPoint ScreenPoint(QWidget& twin, const VnXWindowPlace& real, const QString& control)
{
    twin.setAttribute(Qt::WA_DontShowOnScreen);
    twin.show();
    twin.resize(real.width, real.height);
    twin.layout()->activate();
    QApplication::processEvents();
    QWidget* child = twin.findChild<QWidget*>(control);
    for (QPushButton* button : twin.findChildren<QPushButton*>()) {
        if (child == nullptr && button->text() == control)
            child = button;
    }
    if (child == nullptr) {
        ADD_FAILURE() << "the dialog has no control " << control.toStdString();
        return {};
    }
    return child->mapTo(&twin, child->rect().center()) + QPoint(real.x, real.y);
}

void ClickOn(const CVnXTestUser& user, QWidget& twin, const VnXWindowPlace& real, const QString& control)
{
    const QPoint point = ScreenPoint(twin, real, control);
    user.Click(point.x(), point.y());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

class DialogsOverBusTest : public EndToEndTest {
protected:
    static void SetUpTestSuite()
    {
        s_nginx = new VnTestNginx;
    }
    static void TearDownTestSuite()
    {
        delete s_nginx;
        s_nginx = nullptr;
    }

    void SetUp() override
    {
        if (!g_x->Ready())
            GTEST_SKIP() << "Xvfb with the XTEST extension can't run here: the dialogs are not tested on a display";
        EndToEndTest::SetUp();
    }

    void TearDown() override
    {
        // A dialog that never answered would hold its caller for good: end the server instead.
        if (m_hung) {
            if (const std::optional<pid_t> server = m_bus.ServerPid())
                ::kill(*server, SIGKILL);
        }
    }

    const CVnXTestUser& User() const { return g_x->User(); }

    // The dialog's window, once it is up.
    std::uint32_t WaitForWindow(const std::string& title)
    {
        for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
            if (const std::uint32_t window = User().FindWindow(title); window != 0) {
                std::this_thread::sleep_for(300ms);  // let it finish painting and take input
                return window;
            }
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "no window \"" << title << "\" came up";
        return 0;
    }

    // Another client, on a connection of its own, gets its answer while the dialog is up.
    void ExpectOtherCallsAnswered()
    {
        std::shared_ptr<CVnClientConnection> connection;
        ASSERT_EQ(CVnClientConnection::Open(m_bus.Address(), connection), S_OK);
        CVnConduvaClient other;
        ASSERT_EQ(CVnConduvaClient::Create(connection, other), S_OK);
        auto answered = std::async(std::launch::async, [&other] {
            VnVariant version;
            return other.GetInfo(std::string("Version"), version) == S_OK && version == VnVariant(kVersion);
        });
        if (answered.wait_for(20s) != std::future_status::ready) {
            m_hung = true;
            FAIL() << "the server did not answer another client while the dialog was up";
        }
        EXPECT_TRUE(answered.get());
    }

    static void SaveScreenshot(std::uint32_t window, const std::string& name)
    {
        const char* folder = std::getenv("VN_DIALOG_SCREENSHOTS");
        if (folder == nullptr || *folder == '\0')
            return;
        ::mkdir(folder, 0755);
        QGuiApplication::primaryScreen()->grabWindow(window).save(QString::fromStdString(std::string(folder) + "/" + name + ".png"));
    }

    // The call's reply, which must come once the dialog was answered.
    template <typename Result>
    Result Reply(std::future<Result>& call)
    {
        if (call.wait_for(30s) != std::future_status::ready) {
            m_hung = true;
            ADD_FAILURE() << "the call did not return after the dialog was answered";
            if (const std::optional<pid_t> server = m_bus.ServerPid())
                ::kill(*server, SIGKILL);  // lets the blocked call fail, so the test can end
        }
        return call.get();
    }

    static VnTestNginx* s_nginx;
    bool m_hung = false;
};

VnTestNginx* DialogsOverBusTest::s_nginx = nullptr;

TEST_F(DialogsOverBusTest, ConfigurationDialogTakesClicksAndSaves)
{
    std::string before;
    ASSERT_EQ(m_access.GetConfigurationValue("proxy/useSystemProxy", before), S_OK);
    auto shown = std::async(std::launch::async, [this] { return m_access.ShowConfigurationDialog(0); });
    const std::uint32_t window = WaitForWindow("Varnel Internetoptionen");
    ASSERT_NE(window, 0u);
    const VnXWindowPlace place = User().Place(window);
    User().Focus(window);
    User().PressKey("Tab");  // a key press used to stall the server's main thread
    ExpectOtherCallsAnswered();
    SaveScreenshot(window, "e2e-property-sheet");

    CVnConduvaPropertySheet twin;
    ClickOn(User(), twin, place, "ctl206");
    ClickOn(User(), twin, place, "OK");
    EXPECT_EQ(Reply(shown), S_OK);

    std::string after;
    ASSERT_EQ(m_access.GetConfigurationValue("proxy/useSystemProxy", after), S_OK);
    EXPECT_NE(after, before) << "the click on the check box was not taken over";
}

TEST_F(DialogsOverBusTest, ProxyCredentialsAreTypedIntoThePrompt)
{
    ::chmod(m_folder.Path().c_str(), 0711);  // squid's helpers run as the proxy user
    vntest::TestSquid squid(m_folder.Sub("squid"), BasicSquidOptions(kProxyUser, kProxyPassword));
    ASSERT_TRUE(squid.Ready());
    Configure({{"proxy/mode", "2"}, {"proxy/address", "127.0.0.1"}, {"proxy/port", std::to_string(squid.Port())}});
    CVnWebSessionClient session;
    ASSERT_EQ(m_access.CreateSession(0, 0, kInteractive, session), S_OK);

    auto fetched = std::async(std::launch::async, [&] { return Fetch(session, m_origin.Url("/hello")); });
    const std::uint32_t window = WaitForWindow("Varnel Conduva");
    ASSERT_NE(window, 0u);
    const VnXWindowPlace place = User().Place(window);
    auto twin = CVnCredentialsDialog::ForProxy(QString::fromStdString(squid.Key()), QString(), false, false,
                                               QStringLiteral("VnE2E"));
    User().Focus(window);
    ClickOn(User(), *twin, place, "userName");
    User().Type(kProxyUser);
    ClickOn(User(), *twin, place, "password");
    User().Type(kProxyPassword);
    ExpectOtherCallsAnswered();
    SaveScreenshot(window, "e2e-proxy-credentials");
    ClickOn(User(), *twin, place, "OK");

    const Fetched result = Reply(fetched);
    EXPECT_EQ(result.executed, S_OK);
    EXPECT_EQ(result.code, 200);
    EXPECT_EQ(result.body, kHelloBody);  // typed credentials took the request through squid
    EXPECT_NE(squid.AccessLog().find(kProxyUser), std::string::npos);
}

TEST_F(DialogsOverBusTest, UntrustedCertificateIsAcceptedByClick)
{
    ASSERT_TRUE(s_nginx->Running()) << "nginx with test certificates did not start";
    CVnWebSessionClient session;
    ASSERT_EQ(m_access.CreateSession(0, 0, kInteractive, session), S_OK);
    const std::string url = s_nginx->Url(VnTestNginx::UnknownAuthority, "/");

    auto fetched = std::async(std::launch::async, [&] { return Fetch(session, url); });
    const std::uint32_t window = WaitForWindow("Varnel Conduva");
    ASSERT_NE(window, 0u);
    const VnXWindowPlace place = User().Place(window);
    User().Focus(window);
    ExpectOtherCallsAnswered();
    SaveScreenshot(window, "e2e-certificate");
    const QString date = QStringLiteral("01.01.2026 00:00:00");
    CVnCertificateDialog twin({QString::fromStdString(url.substr(8, url.size() - 9)), QStringLiteral("CN=localhost"),
                               QStringLiteral("CN=localhost"), date, date,
                               QStringLiteral("Das Zertifikat wurde von einer unbekannten Stelle ausgestellt.")});
    ClickOn(User(), twin, place, "&Fortfahren");

    const Fetched result = Reply(fetched);
    EXPECT_EQ(result.executed, S_OK);
    EXPECT_EQ(result.code, 200);
    EXPECT_EQ(result.body, "secure ok");
}

// A client that asked a question lets go of it while it is up: a Python client on one bus
// connection releases the request whose Execute waits on the question, and vnfetch is ended by
// SIGKILL, once on the bus and once on the server's direct socket. The question closes as
// cancelled instead of waiting for an answer nobody needs, and the server answers on.
constexpr const char* kReleasingClient = R"py(
import dbus, dbus.lowlevel, sys
bus = dbus.SessionBus()
NAME, ROOT = "de.varnel.VnConduva", "/de/varnel/VnConduva"
def call(path, interface, member, *args):
    reply = bus.get_object(NAME, path, introspect=False).get_dbus_method(member, NAME + "." + interface)(*args)
    return reply[1] if isinstance(reply, tuple) and len(reply) > 1 else None
access = call(ROOT, "IClassFactory", "CreateInstance")
session = call(access, "IVnConduva", "CreateSession", dbus.UInt32(0), dbus.UInt32(0), dbus.Int32(1))
request = call(session, "IVnWebSession", "CreateWebRequest", sys.argv[1], "GET")
bus.send_message(dbus.lowlevel.MethodCallMessage(NAME, request, NAME + ".IVnWebRequest", "Execute"))
sys.stdin.readline()
call(request, "IUnknown", "Release")
sys.stdin.readline()
)py";

TEST_F(DialogsOverBusTest, AQuestionClosesWhenTheCallThatAskedIsGivenUp)
{
    ::chmod(m_folder.Path().c_str(), 0711);  // squid's helpers run as the proxy user
    vntest::TestSquid::Options options;
    options.scheme = vntest::TestSquid::Scheme::Basic;
    options.user = kProxyUser;
    options.password = kProxyPassword;
    vntest::TestSquid squid(m_folder.Sub("squid"), options);
    ASSERT_TRUE(squid.Ready());
    Configure({{"proxy/mode", "2"}, {"proxy/address", "127.0.0.1"}, {"proxy/port", std::to_string(squid.Port())}});
    const std::optional<pid_t> server = m_bus.ServerPid();
    const std::string url = m_origin.Url("/hello");
    const std::string script = m_folder.Path() + "/release.py";
    std::ofstream(script) << kReleasingClient;

    const struct {
        const char* name;
        std::vector<std::string> argv;
        const char* direct;  // VN_CLIENT_DIRECT
        bool killed;         // let go by leaving; else by a line on standard input
    } cases[] = {
        {"the client releases the request", {"/usr/bin/python3", script, url}, "0", false},
        {"vnfetch leaves the bus", {VN_FETCH_PROGRAM, "-s", "-o", "/dev/null", url}, "0", true},
        {"vnfetch's direct connection closes", {VN_FETCH_PROGRAM, "-s", "-o", "/dev/null", url}, "1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int input[2] = {-1, -1};
        ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        std::vector<char*> argv;
        for (const std::string& argument : c.argv)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::setenv("VN_CLIENT_DIRECT", c.direct, 1);
        pid_t client = 0;
        const int spawned = ::posix_spawn(&client, argv[0], &actions, nullptr, argv.data(), environ);
        ::unsetenv("VN_CLIENT_DIRECT");
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ASSERT_EQ(spawned, 0);

        const bool shown = WaitForWindow("Varnel Conduva") != 0;
        if (c.killed)
            ::kill(client, SIGKILL);
        else
            (void)!::write(input[1], "\n", 1);
        bool closed = false;
        for (auto until = std::chrono::steady_clock::now() + 30s;
             shown && !closed && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms))
            closed = User().FindWindow("Varnel Conduva") == 0;
        ::close(input[1]);  // the Python client ends here: it was on the bus all along
        ::kill(client, SIGKILL);
        ::waitpid(client, nullptr, 0);
        ASSERT_TRUE(shown);
        if (!closed)
            m_hung = true;  // the question would keep the server
        ASSERT_TRUE(closed) << "the question stayed up after its call was given up";
        EXPECT_EQ(m_bus.ServerPid(), server);
    }
    ExpectOtherCallsAnswered();
    const std::string log = vntest::ReadFile(m_bus.ConfigHome() + "/Varnel/VnConduva/Konfiguration/VnConduva.log");
    EXPECT_NE(log.find("The call that asked the question was given up: the question is closed as cancelled."),
              std::string::npos)
        << log;
    Configure({{"proxy/mode", "0"}});
    ExpectServerStillServes();
}

// An X display that lets its first connection through to a real X server and hangs up on every
// later one, as an X server that ends or restarts just after a client found it there. It listens
// on an abstract socket of a free display number, which X clients try first.
class DisplayGoneAfterFirstConnection {
public:
    explicit DisplayGoneAfterFirstConnection(const std::string& realDisplay) : m_realNumber(realDisplay.substr(1))
    {
        for (int number = 600; number < 700 && m_listener < 0; ++number) {
            const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path + 1, name.data(), name.size());  // abstract: no file to clean up
            const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
            if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
                ::listen(listener, 8) == 0) {
                m_listener = listener;
                m_display = ":" + std::to_string(number);
            } else {
                ::close(listener);
            }
        }
        if (m_listener >= 0 && ::pipe2(m_stop.data(), O_CLOEXEC) == 0)
            m_thread = std::thread([this] { Serve(); });
    }
    ~DisplayGoneAfterFirstConnection()
    {
        if (m_thread.joinable()) {
            (void)!::write(m_stop[1], "x", 1);
            m_thread.join();
        }
        for (const int fd : {m_listener, m_stop[0], m_stop[1]})
            if (fd >= 0)
                ::close(fd);
    }
    DisplayGoneAfterFirstConnection(const DisplayGoneAfterFirstConnection&) = delete;
    DisplayGoneAfterFirstConnection& operator=(const DisplayGoneAfterFirstConnection&) = delete;

    // Empty when no display number was free.
    const std::string& Display() const { return m_display; }

private:
    int ConnectToRealDisplay() const
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = "/tmp/.X11-unix/X" + m_realNumber;
        std::memcpy(address.sun_path, path.data(), path.size());
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Forwards what one end sent to the other; false once either has closed.
    static bool Pump(int from, int to)
    {
        char buffer[65536];
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        for (ssize_t sent = 0; got > 0 && sent < got;) {
            const ssize_t n = ::write(to, buffer + sent, static_cast<std::size_t>(got - sent));
            if (n <= 0)
                return false;
            sent += n;
        }
        return got > 0;
    }

    void Serve()
    {
        int client = -1;
        int server = -1;
        bool served = false;
        for (;;) {
            pollfd fds[] = {{m_stop[0], POLLIN, 0}, {m_listener, POLLIN, 0}, {client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(fds, 4, -1) < 0 || fds[0].revents != 0)
                break;
            if (fds[1].revents != 0) {
                const int accepted = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (!served && accepted >= 0) {
                    served = true;
                    client = accepted;
                    server = ConnectToRealDisplay();
                } else if (accepted >= 0) {
                    ::close(accepted);  // the display is gone by now
                }
            }
            const bool broken = (fds[2].revents != 0 && !Pump(client, server)) ||
                                (fds[3].revents != 0 && !Pump(server, client)) || (client >= 0 && server < 0);
            if (broken) {
                for (int* fd : {&client, &server})
                    if (*fd >= 0)
                        ::close(std::exchange(*fd, -1));
            }
        }
        for (const int fd : {client, server})
            if (fd >= 0)
                ::close(fd);
    }

    std::string m_realNumber;
    int m_listener = -1;
    std::string m_display;
    std::array<int, 2> m_stop{-1, -1};
    std::thread m_thread;
};

// A display of the server's own, apart from the test's: the server's bus starts with DISPLAY set
// to it, so that the test can end it under a question while its own application lives on.
class ServerOwnDisplay {
protected:
    // behindGate: the server's DISPLAY names a display that lets only its first connection through.
    explicit ServerOwnDisplay(bool behindGate = false)
    {
        m_display.emplace();
        if (!m_display->Start())
            return;
        m_testDisplay = std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "";
        std::string serverDisplay = m_display->Display();
        if (behindGate) {
            m_gate = std::make_unique<DisplayGoneAfterFirstConnection>(serverDisplay);
            serverDisplay = m_gate->Display();
        }
        ::setenv("DISPLAY", serverDisplay.c_str(), 1);  // for the bus, so for the server
        // The Qt state of a question whose display went away stays on the parked dialogs' thread
        // until the process ends; fontconfig's part of it is found by no pointer the leak check
        // scans. Only this test's server is told so.
        std::ofstream(m_suppressions) << "leak:libfontconfig.so\n";
        ::setenv("LSAN_OPTIONS", ("suppressions=" + m_suppressions + ":print_suppressions=0").c_str(), 1);
    }
    ~ServerOwnDisplay() { std::remove(m_suppressions.c_str()); }
    // The bus has started: the test's own display again.
    void RestoreTestDisplay() const
    {
        ::setenv("DISPLAY", m_testDisplay.c_str(), 1);
        ::unsetenv("LSAN_OPTIONS");
    }

    std::optional<CVnTestXvfb> m_display;
    std::unique_ptr<DisplayGoneAfterFirstConnection> m_gate;
    std::string m_testDisplay;
    std::string m_suppressions = "/tmp/vn-display-gone-lsan." + std::to_string(::getpid());
};

class DisplayGoneTest : public ServerOwnDisplay, public DialogsOverBusTest {
protected:
    explicit DisplayGoneTest(bool behindGate = false) : ServerOwnDisplay(behindGate) {}

    void SetUp() override
    {
        RestoreTestDisplay();
        if (m_display->Display().empty() || (m_gate && m_gate->Display().empty()))
            GTEST_SKIP() << "a second Xvfb can't run here";
        DialogsOverBusTest::SetUp();
    }

    std::string Log() const
    {
        return vntest::ReadFile(m_bus.ConfigHome() + "/Varnel/VnConduva/Konfiguration/VnConduva.log");
    }
};

TEST_F(DisplayGoneTest, AnXServerThatEndsUnderAQuestionCancelsItAndTheServerLivesOn)
{
    ::chmod(m_folder.Path().c_str(), 0711);  // squid's helpers run as the proxy user
    vntest::TestSquid squid(m_folder.Sub("squid"), BasicSquidOptions(kProxyUser, kProxyPassword));
    ASSERT_TRUE(squid.Ready());
    Configure({{"proxy/mode", "2"}, {"proxy/address", "127.0.0.1"}, {"proxy/port", std::to_string(squid.Port())}});
    CVnWebSessionClient session;
    ASSERT_EQ(m_access.CreateSession(0, 0, kInteractive, session), S_OK);
    const std::optional<pid_t> server = m_bus.ServerPid();

    auto fetched = std::async(std::launch::async, [&] { return Fetch(session, m_origin.Url("/hello")); });
    {
        // Xlib ends a program whose display goes away: this watcher is gone before the display is.
        CVnXTestUser watcher(m_display->Display());
        ASSERT_TRUE(watcher.Ready());
        bool shown = false;
        for (auto until = std::chrono::steady_clock::now() + 30s; !shown && std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(50ms))
            shown = watcher.FindWindow("Varnel Conduva") != 0;
        ASSERT_TRUE(shown) << "the question did not come up";
    }
    m_display.reset();  // SIGTERM: the X server ends under the question

    // The question counts as cancelled (no credentials: the request fails as after the user's
    // Cancel), and the server lives on.
    const Fetched cancelled = Reply(fetched);
    EXPECT_EQ(cancelled.executed, E_FAIL);
    EXPECT_EQ(m_bus.ServerPid(), server);
    ExpectOtherCallsAnswered();
    EXPECT_NE(Log().find("The connection to the display broke while a question was shown"), std::string::npos) << Log();

    // The next question can't be shown: refused as a cancel, with its record.
    CVnWebSessionClient next;
    ASSERT_EQ(m_access.CreateSession(0, 0, kInteractive, next), S_OK);
    auto refused = std::async(std::launch::async, [&] { return Fetch(next, m_origin.Url("/hello")); });
    const Fetched second = Reply(refused);
    EXPECT_EQ(second.executed, E_FAIL);
    EXPECT_NE(Log().find("no question can be shown until the server is started again"), std::string::npos) << Log();
    Configure({{"proxy/mode", "0"}});
    ExpectServerStillServes();
}

// The server's display ends and an X server starts again on the same number between two
// questions: each question comes up on the display that is there when it is asked, and one
// asked while there is none is refused as a cancel. The server lives through all of it.
TEST_F(DisplayGoneTest, AnXServerThatRestartsBetweenQuestionsShowsTheNextOne)
{
    ::chmod(m_folder.Path().c_str(), 0711);  // squid's helpers run as the proxy user
    vntest::TestSquid squid(m_folder.Sub("squid"), BasicSquidOptions(kProxyUser, kProxyPassword));
    ASSERT_TRUE(squid.Ready());
    Configure({{"proxy/mode", "2"}, {"proxy/address", "127.0.0.1"}, {"proxy/port", std::to_string(squid.Port())}});
    const std::optional<pid_t> server = m_bus.ServerPid();
    const std::string display = m_display->Display();

    // A question comes up on the display of the moment; the user cancels it with Escape.
    const auto askAndCancel = [&](const char* when) {
        SCOPED_TRACE(when);
        CVnWebSessionClient session;
        ASSERT_EQ(m_access.CreateSession(0, 0, kInteractive, session), S_OK);
        auto fetched = std::async(std::launch::async, [&] { return Fetch(session, m_origin.Url("/hello")); });
        {
            CVnXTestUser user(display);  // gone before its display is
            ASSERT_TRUE(user.Ready());
            std::uint32_t window = 0;
            for (auto until = std::chrono::steady_clock::now() + 30s;
                 window == 0 && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms))
                window = user.FindWindow("Varnel Conduva");
            if (window == 0) {
                m_hung = true;
                ADD_FAILURE() << "the question did not come up";
            } else {
                std::this_thread::sleep_for(300ms);  // let it finish painting and take input
                user.Focus(window);
                user.PressKey("Escape");
            }
        }
        EXPECT_EQ(Reply(fetched).executed, E_FAIL);  // no credentials: failed as after Cancel
        EXPECT_EQ(m_bus.ServerPid(), server);
    };

    askAndCancel("first display");
    m_display.reset();
    {
        CVnWebSessionClient session;
        ASSERT_EQ(m_access.CreateSession(0, 0, kInteractive, session), S_OK);
        auto refused = std::async(std::launch::async, [&] { return Fetch(session, m_origin.Url("/hello")); });
        EXPECT_EQ(Reply(refused).executed, E_FAIL);
        EXPECT_EQ(m_bus.ServerPid(), server);
        EXPECT_NE(Log().find("No display to show the question on"), std::string::npos) << Log();
    }
    m_display.emplace();
    ASSERT_TRUE(m_display->Start(display)) << "Xvfb did not start again on " << display;
    askAndCancel("display started again");
    ExpectOtherCallsAnswered();
    Configure({{"proxy/mode", "0"}});
    ExpectServerStillServes();
}

class DisplayGoneAfterProbeTest : public DisplayGoneTest {
protected:
    DisplayGoneAfterProbeTest() : DisplayGoneTest(true) {}
};

// The display is there when the server looks for it and gone when Qt connects: the question is
// refused as a cancel with its record instead of Qt ending the process; so is the next one.
TEST_F(DisplayGoneAfterProbeTest, ADisplayGoneBeforeQtConnectsRefusesTheQuestion)
{
    ::chmod(m_folder.Path().c_str(), 0711);  // squid's helpers run as the proxy user
    vntest::TestSquid::Options options;
    options.scheme = vntest::TestSquid::Scheme::Basic;
    options.user = kProxyUser;
    options.password = kProxyPassword;
    vntest::TestSquid squid(m_folder.Sub("squid"), options);
    ASSERT_TRUE(squid.Ready());
    Configure({{"proxy/mode", "2"}, {"proxy/address", "127.0.0.1"}, {"proxy/port", std::to_string(squid.Port())}});
    const std::optional<pid_t> server = m_bus.ServerPid();

    for (const char* question : {"first question", "next question"}) {
        SCOPED_TRACE(question);
        CVnWebSessionClient session;
        ASSERT_EQ(m_access.CreateSession(0, 0, kInteractive, session), S_OK);
        auto refused = std::async(std::launch::async, [&] { return Fetch(session, m_origin.Url("/hello")); });
        EXPECT_EQ(Reply(refused).executed, E_FAIL);
        ASSERT_EQ(m_bus.ServerPid(), server) << "the server ended";
    }
    EXPECT_NE(Log().find("No display to show the question on: the question counts as cancelled."), std::string::npos)
        << Log();
    Configure({{"proxy/mode", "0"}});
    ExpectServerStillServes();
}

}  // namespace
