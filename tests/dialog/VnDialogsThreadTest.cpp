// The server's situation: a process without any Qt application asks through the loader; the
// library starts its own application thread, shows the dialog there and answers the caller.
#include "server/dialog/VnDialogsModule.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QMetaObject>
#include <QThread>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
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
        return module.ShowPropertySheet(record, 0);
    });
    AnswerNext(QStringLiteral("Abbrechen"));
    while (!Ready(first) && !Ready(second)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(Ready(first) && Ready(second));  // the other one is still waiting for its turn
    AnswerNext(QStringLiteral("Abbrechen"));
    EXPECT_EQ(first.get(), VnDialogAnswer::Refused);
    EXPECT_EQ(second.get(), VnDialogAnswer::Refused);
    EXPECT_EQ(QCoreApplication::instance(), nullptr);
    ::rmdir(home);
}

}  // namespace
