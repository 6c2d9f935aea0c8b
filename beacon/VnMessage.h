// The library's message boxes: texts that reach the host go through one replaceable handler.
#pragma once

#include <string>

enum class VnMessageKind { Plain = 0, Warning = 1 };

// text and caption are UTF-8; user is what was passed to VnSetMessageHandler.
using VnMessageHandler = void (*)(const char* text, const char* caption, int kind, void* user);

// null restores the default, which writes "caption: text" to standard error.
void VnSetMessageHandler(VnMessageHandler handler, void* user);

void VnShowMessage(VnMessageKind kind, const char* caption, const char* text);

// A record for diagnosis, never shown to the user: one line on standard error,
// "vnbeacon: Error in method [<method>]. Message: <text>".
void VnLogError(const char* method, const std::string& text);

// The caption of every box but the duplicate-entry warning.
inline constexpr const char* VN_APP_TITLE = "vnbeacon";
