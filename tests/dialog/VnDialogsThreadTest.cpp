// The server's situation: a process without any Qt application asks through the loader; the
// library starts its own application thread, shows the dialog there and answers the caller.
#include "server/dialog/VnDialogsModule.h"
#include "tests/support/VnTestXvfb.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QMetaObject>
#include <QThread>

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <glib.h>

#include <cstdint>
#include <cstdlib>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace {

std::atomic<bool> g_answeredOnOtherThread{false};
QThread* g_mainThread = nullptr;

// Clicks the button with text on the dialog that the library's thread shows; false while none is up.
bool ClickOnModal(const QString& text)
{
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr) {
        return false;
    }
    bool clicked = false;
    QMetaObject::invokeMethod(
        application,
        [&clicked, &text] {
            g_answeredOnOtherThread = QThread::currentThread() != g_mainThread;
            QWidget* modal = QApplication::activeModalWidget();
            if (modal == nullptr || !modal->isVisible()) {
                return;
            }
            for (QAbstractButton* button : modal->findChildren<QAbstractButton*>()) {
                if (button->text() == text) {
                    button->click();
                    clicked = true;
                }
            }
        },
        Qt::BlockingQueuedConnection);
    return clicked;
}

// Answers the next dialog that comes up with button.
void AnswerNext(const QString& button)
{
    while (!ClickOnModal(button)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

template <typename Result>
bool Ready(std::future<Result>& result)
{
    return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

TEST(DialogsThreadTest, QuestionsRunOnTheLibrarysOwnThread)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    char home[] = "/tmp/vn-dialogthread-XXXXXX";
    ASSERT_NE(::mkdtemp(home), nullptr);
    ::setenv("XDG_CONFIG_HOME", home, 1);
    ::setenv("XDG_DATA_HOME", home, 1);
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    g_mainThread = QThread::currentThread();

    CVnDialogsModule module(VN_DIALOGS_LIBRARY);
    ASSERT_TRUE(module.IsAvailable());

    auto certificate = std::async(std::launch::async, [&module] {
        return module.AskCertificate(0, {"host", "CN=host", "CN=ca", "a", "b", "abgelaufen"});
    });
    AnswerNext(QStringLiteral("&Fortfahren"));
    // The library destroys its application before it answers; nothing here touches it after that.
    EXPECT_EQ(certificate.get(), VnDialogAnswer::Confirmed);
    EXPECT_TRUE(g_answeredOnOtherThread);
    EXPECT_EQ(QCoreApplication::instance(), nullptr);  // the application lives only with a dialog

    // Two callers at once get one dialog after the other.
    auto first = std::async(std::launch::async, [&module] {
        std::string chosen;
        return module.ChooseDialupProfile(0, {"Modem"}, "Modem", chosen);
    });
    auto second = std::async(std::launch::async, [&module] {
        CConfigData record = CConfigData::Defaults();
        record.m_ProxyAddress = "unverändert";
        const VnDialogAnswer result = module.ShowPropertySheet(record, 0);
        return std::make_pair(result, record.m_ProxyAddress);
    });
    AnswerNext(QStringLiteral("Abbrechen"));
    while (!Ready(first) && !Ready(second)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(Ready(first) && Ready(second));  // the other one is still waiting for its turn
    AnswerNext(QStringLiteral("Abbrechen"));
    EXPECT_EQ(first.get(), VnDialogAnswer::Refused);
    const auto [sheetAnswer, address] = second.get();
    EXPECT_EQ(sheetAnswer, VnDialogAnswer::Refused);
    EXPECT_EQ(address, "unverändert");  // the caller's record is untouched
    EXPECT_EQ(QCoreApplication::instance(), nullptr);
    ::rmdir(home);
}

TEST(DialogsThreadTest, UnreachableDisplayIsRefusalNotACrash)
{
    ::unsetenv("QT_QPA_PLATFORM");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("DISPLAY", ":31999", 1);  // named, but no server behind it
    CVnDialogsModule module(VN_DIALOGS_LIBRARY);
    ASSERT_TRUE(module.IsAvailable());  // the loader only sees that a display is named
    EXPECT_EQ(module.AskCertificate(0, {"host", "CN=host", "CN=ca", "a", "b", "abgelaufen"}),
              VnDialogAnswer::Unavailable);
    std::string chosen;
    EXPECT_EQ(module.ChooseDialupProfile(0, {"Modem"}, "", chosen), VnDialogAnswer::Unavailable);
}

// A host whose GLib main loop runs on another thread and that did not start Qt without the GLib
// dispatcher: the dialog could never take input, so the question is refused instead of hanging.
TEST(DialogsThreadTest, MainLoopElsewhereWithoutQtNoGlibIsRefusalNotAFreeze)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::unsetenv("QT_NO_GLIB");
    std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> loop(g_main_loop_new(nullptr, FALSE), &g_main_loop_unref);
    std::thread owner([&loop] { g_main_loop_run(loop.get()); });
    while (!g_main_loop_is_running(loop.get())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    CVnDialogsModule module(VN_DIALOGS_LIBRARY);
    EXPECT_EQ(module.AskCertificate(0, {"host", "CN=host", "CN=ca", "a", "b", "abgelaufen"}), VnDialogAnswer::Unavailable);
    g_main_loop_quit(loop.get());
    owner.join();
}

// An X server of the test's own, where the dialog must become transient for the client's window.
class DialogsXvfbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!m_xvfb.Start()) {
            GTEST_SKIP() << "Xvfb can't run here";
        }
        m_display = m_xvfb.Display();
    }

    CVnTestXvfb m_xvfb;
    std::string m_display;
};

TEST_F(DialogsXvfbTest, DialogIsTransientForTheClientsWindow)
{
    ::unsetenv("QT_QPA_PLATFORM");
    ::setenv("DISPLAY", m_display.c_str(), 1);

    // The client's window, made by "another program": a plain X window of this test.
    xcb_connection_t* connection = xcb_connect(m_display.c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(connection), 0);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const xcb_window_t client = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, client, screen->root, 0, 0, 300, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_map_window(connection, client);
    xcb_flush(connection);

    CVnDialogsModule module(VN_DIALOGS_LIBRARY);
    auto answer = std::async(std::launch::async, [&module, client] {
        return module.AskCertificate(client, {"host", "CN=host", "CN=ca", "a", "b", "abgelaufen"});
    });

    // Read WM_TRANSIENT_FOR of the dialog's own X window once it is up, then refuse.
    std::uint32_t dialogWindow = 0;
    while (dialogWindow == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        QCoreApplication* application = QCoreApplication::instance();
        if (application == nullptr) {
            continue;
        }
        QMetaObject::invokeMethod(
            application,
            [&dialogWindow] {
                QWidget* modal = QApplication::activeModalWidget();
                if (modal != nullptr && modal->isVisible()) {
                    dialogWindow = static_cast<std::uint32_t>(modal->winId());
                }
            },
            Qt::BlockingQueuedConnection);
    }
    xcb_get_property_cookie_t cookie =
        xcb_get_property(connection, 0, dialogWindow, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 0, 1);
    xcb_get_property_reply_t* reply = xcb_get_property_reply(connection, cookie, nullptr);
    ASSERT_NE(reply, nullptr);
    ASSERT_EQ(xcb_get_property_value_length(reply), 4);
    EXPECT_EQ(*static_cast<xcb_window_t*>(xcb_get_property_value(reply)), client);
    std::free(reply);

    AnswerNext(QStringLiteral("Abbrechen"));
    EXPECT_EQ(answer.get(), VnDialogAnswer::Refused);
    xcb_disconnect(connection);
}

}  // namespace
