// Loads the dialog plugins of the plugin folder into a property sheet (contract: VnDialogPlugin.h).
#pragma once

#include <QString>

class CVnConduvaPropertySheet;

class CVnDialogPluginLoader {
public:
    // "$XDG_DATA_HOME/Varnel/VnConduva/plugins" (XDG_DATA_HOME defaults to ~/.local/share).
    static QString PluginFolder();

    // Inserts the page of every plugin in folder ("*.so", in name order); returns how many pages
    // were added. Files not owned by this user or writable by others are skipped, as is the
    // folder itself when it is; failures are logged and never stop the sheet.
    static int LoadInto(CVnConduvaPropertySheet& sheet, const QString& folder);
};
