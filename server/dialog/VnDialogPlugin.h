// The contract of a dialog plugin: a shared library in the plugin folder (see
// CVnDialogPluginLoader::PluginFolder) built against the same Qt 6 as libvnconduva-dialogs.so.
//
// It exports one function with C linkage:
//
//     QWidget* VnConduvaCreatePropertyPage(int32_t* positionHint);
//
// which creates a page for the property sheet (without parent), sets *positionHint and returns
// the page, or returns nullptr to add nothing. The sheet takes ownership of the page and shows it
// in ascending order of the hints with the page's window title as tab text; the built-in pages
// have the hints -300 (proxy settings) and -100 (information). A page whose hint is taken is
// destroyed again. Pages are created on the dialogs' thread each time the sheet opens.
#pragma once

#include <cstdint>

class QWidget;

using VnCreatePropertyPageFunction = QWidget* (*)(std::int32_t* positionHint);

inline constexpr const char* VnCreatePropertyPageName = "VnConduvaCreatePropertyPage";
