/*
 * Opens the proxy settings program that belongs to the running desktop and waits until it ends.
 * Command only maps desktop names to a command line and gets its program lookup passed in, so it
 * depends on neither the environment nor the disk. RunModal supplies both, starts the process and
 * blocks in a local event loop.
 */
#include "server/dialog/VnDesktopProxySettings.h"

#include <QEventLoop>
#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>
#include <QWidget>

const QString CVnDesktopProxySettings::UnknownDesktopMessage =
    QStringLiteral("Die Proxyeinstellungen dieser Arbeitsumgebung können nicht geöffnet werden.");

QStringList CVnDesktopProxySettings::Command(const QString& currentDesktop,
                                             const std::function<bool(const QString&)>& installed)
{
    // The first known name in the list wins: "ubuntu:GNOME" passes over "ubuntu" and gives
    // gnome-control-center with the argument network.
    for (const QString& desktop : currentDesktop.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        const QString name = desktop.trimmed().toUpper();
        if (name == QLatin1String("GNOME") || name == QLatin1String("UNITY")) {
            return {QStringLiteral("gnome-control-center"), QStringLiteral("network")};
        }
        if (name == QLatin1String("KDE")) {
            if (installed(QStringLiteral("kcmshell6"))) {
                return {QStringLiteral("kcmshell6"), QStringLiteral("kcm_proxy")};
            }
            // Returned without asking installed; if this program is missing too, RunModal finds
            // out when the start fails.
            return {QStringLiteral("kcmshell5"), QStringLiteral("proxy")};
        }
    }
    return {};
}

void CVnDesktopProxySettings::RunModal(QWidget* window)
{
    const QStringList command = Command(qEnvironmentVariable("XDG_CURRENT_DESKTOP"), [](const QString& program) {
        return !QStandardPaths::findExecutable(program).isEmpty();
    });
    if (command.isEmpty()) {
        QMessageBox::information(window, window != nullptr ? window->windowTitle() : QString(), UnknownDesktopMessage);
        return;
    }

    QProcess process;
    process.setProgram(command.front());
    process.setArguments(command.mid(1));
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start();
    // Returns before the window is disabled, so there is nothing to restore.
    if (!process.waitForStarted()) {
        return;
    }

    // Keep painting while the settings program runs, but take no input.
    if (window != nullptr) {
        window->setEnabled(false);
    }
    QEventLoop loop;
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    // A program that ended before the connect has already sent its finished signal; without this
    // test the loop would wait for it forever.
    if (process.state() != QProcess::NotRunning) {
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    if (window != nullptr) {
        // Comes before setFocus because a disabled widget can't take the focus.
        window->setEnabled(true);
        window->raise();
        window->activateWindow();
        window->setFocus(Qt::OtherFocusReason);
    }
}
