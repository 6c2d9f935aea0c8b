// The desktop's own proxy settings, the counterpart of the system's internet options: chosen by
// XDG_CURRENT_DESKTOP and run modally over the property sheet.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

class CVnDesktopProxySettings {
public:
    // The program and its arguments for the desktops named in currentDesktop (a colon-separated
    // list, as XDG_CURRENT_DESKTOP holds it); empty when none of them is known. installed tells
    // whether a program can be found.
    static QStringList Command(const QString& currentDesktop, const std::function<bool(const QString&)>& installed);

    // Runs the command of this desktop while window ignores input, then gives window the focus
    // back. An unknown desktop gets a message; a program that can't be started does nothing.
    static void RunModal(QWidget* window);

    static const QString UnknownDesktopMessage;
};
