/*
 * Finds shared libraries in a folder, has each create a page and puts the pages into the property
 * sheet. LoadInto checks the folder first, then the owner and mode of each file before its code is
 * loaded. A file that fails is logged and passed over, and the loop goes on with the next one.
 */
#include "server/dialog/VnDialogPluginLoader.h"

#include "server/dialog/VnConduvaPropertySheet.h"
#include "server/dialog/VnDialogPlugin.h"
#include "platform/VnLog.h"
#include "platform/VnSpecialFolders.h"

#include <QDir>
#include <QLibrary>
#include <QWidget>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* Method = "CVnDialogPluginLoader::LoadInto";

// Code is only run from files that nobody but this user (or root) can have put there.
bool Trusted(const QString& path)
{
    struct stat info {};
    // Follows symbolic links, so the owner and mode of the link's target count.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        return false;
    }
    const bool owner = info.st_uid == ::geteuid() || info.st_uid == 0;
    // Mode 0755 passes; 0775 has the group's write bit and is refused.
    return owner && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void LogSkipped(const QString& path, const char* why)
{
    LogMessage(VN_LOG_WARNING, Method, (QFile::encodeName(path).toStdString() + ": " + why).c_str());
}

}  // namespace

QString CVnDialogPluginLoader::PluginFolder()
{
    return QFile::decodeName(VnGetSpecialFolder(VnFolder::LocalAppData).c_str()) +
           QStringLiteral("/Varnel/VnConduva/plugins");
}

int CVnDialogPluginLoader::LoadInto(CVnConduvaPropertySheet& sheet, const QString& folder)
{
    const QDir directory(folder);
    // A missing folder just means no plugins and isn't logged.
    if (!directory.exists()) {
        return 0;
    }
    if (!Trusted(folder)) {
        LogSkipped(folder, "folder writable by others, plugins ignored");
        return 0;
    }
    int added = 0;
    // The name order also settles conflicts: of two plugins with the same hint, the first by name
    // keeps the position.
    const QStringList files = directory.entryList({QStringLiteral("*.so")}, QDir::Files, QDir::Name);
    for (const QString& name : files) {
        const QString path = directory.absoluteFilePath(name);
        if (!Trusted(path)) {
            LogSkipped(path, "not owned by the user or writable by others");
            continue;
        }
        QLibrary library(path);  // stays loaded: its pages' code must outlive this function
        // resolve loads the library when needed, so a null result means either a failed load or a
        // missing function; errorString tells which.
        auto create = reinterpret_cast<VnCreatePropertyPageFunction>(library.resolve(VnCreatePropertyPageName));
        if (create == nullptr) {
            LogSkipped(path, library.errorString().toUtf8().constData());
            continue;
        }
        std::int32_t hint = 0;
        QWidget* page = create(&hint);
        if (page == nullptr) {
            continue;
        }
        // On false the sheet has destroyed the page already, so it must not be touched or deleted
        // here.
        if (sheet.InsertPage(hint, page)) {
            ++added;
        } else {
            LogSkipped(path, "position taken");
        }
    }
    return added;
}
