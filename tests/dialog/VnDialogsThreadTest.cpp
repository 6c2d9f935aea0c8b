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

#include <chrono>
#include <future>
#include <thread>

namespace {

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

template <typename Result>
Result AnswerWith(std::future<Result>& result, const QString& button)
{
    while (!ClickOnModal(button)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return result.get();
}

TEST(DialogsThreadTest, QuestionsRunOnTheLibrarysOwnThread)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    char home[] = "/tmp/vn-dialogthread-XXXXXX";
    ASSERT_NE(::mkdtemp(home), nullptr);
    ::setenv("XDG_CONFIG_HOME", home, 1);
    ::setenv("XDG_DATA_HOME", home, 1);
    ASSERT_EQ(QCoreApplication::instance(), nullptr);

    CVnDialogsModule& module = CVnDialogsModule::Instance();
    ASSERT_TRUE(module.IsAvailable());

    auto certificate = std::async(std::launch::async, [&module] {
        return module.AskCertificate(0, {"host", "CN=host", "CN=ca", "a", "b", "abgelaufen"});
    });
    EXPECT_EQ(AnswerWith(certificate, QStringLiteral("&Fortfahren")), VnDialogAnswer::Confirmed);
    ASSERT_NE(QCoreApplication::instance(), nullptr);
    EXPECT_NE(QCoreApplication::instance()->thread(), QThread::currentThread());

    // Two callers at once get one dialog after the other.
    auto first = std::async(std::launch::async, [&module] {
        std::string chosen;
        return module.ChooseDialupProfile(0, {"Modem"}, "Modem", chosen);
    });
    auto second = std::async(std::launch::async, [&module] {
        CConfigData record = CConfigData::Defaults();
        return module.ShowPropertySheet(record, 0);
    });
    EXPECT_EQ(AnswerWith(first, QStringLiteral("Abbrechen")), VnDialogAnswer::Refused);
    EXPECT_EQ(AnswerWith(second, QStringLiteral("Abbrechen")), VnDialogAnswer::Refused);
    ::rmdir(home);
}

}  // namespace
