// The thread on which the dialogs run. The server calls from worker threads of its own, so the
// library keeps one thread of its own for all its Qt objects and creates a widget application
// there for the time a dialog is up. In a process that already has an application (a Qt program,
// the tests), that application's thread is used instead.
#pragma once

#include <QString>

#include <functional>

class CVnDialogsGuiThread {
public:
    // Runs task there, one dialog at a time for the whole process, and returns its result;
    // -1 when no widget application can run (no reachable display).
    static int Run(const std::function<int()>& task);

    struct Platform {
        bool available = false;
        QString name;  // the Qt platform to ask for; empty: as QT_QPA_PLATFORM says
    };
    // Where windows can be shown. A display that is named but can't be reached counts as none,
    // since Qt ends the process when its platform fails to start.
    static Platform ChoosePlatform();
};
