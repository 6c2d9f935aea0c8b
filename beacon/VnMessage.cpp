/*
 * Sends message texts to one process-wide handler, or to standard error while none is set, and
 * writes diagnostic lines that bypass the handler.
 */
#include "beacon/VnMessage.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace {

struct Handler {
    VnMessageHandler function = nullptr;
    void* user = nullptr;
};

// Created on first use, so a call during static initialisation also finds it ready.
std::mutex& HandlerLock()
{
    static std::mutex lock;
    return lock;
}

Handler& CurrentHandler()
{
    static Handler handler;
    return handler;
}

} // namespace

void VnSetMessageHandler(VnMessageHandler handler, void* user)
{
    std::lock_guard guard(HandlerLock());
    CurrentHandler() = Handler{handler, user};
}

void VnShowMessage(VnMessageKind kind, const char* caption, const char* text)
{
    Handler handler;
    {
        // The handler is copied under the lock and called after its release, so it may itself set
        // a handler or show a message without deadlock.
        std::lock_guard guard(HandlerLock());
        handler = CurrentHandler();
    }
    caption = caption != nullptr ? caption : "";
    text = text != nullptr ? text : "";
    if (handler.function != nullptr) {
        handler.function(text, caption, static_cast<int>(kind), handler.user);
        return;
    }
    std::fprintf(stderr, "%s: %s\n", caption, text);
}

void VnLogError(const char* method, const std::string& text)
{
    // Line breaks become spaces to keep each record on one line.
    std::string line = text;
    for (char& c : line)
        if (c == '\n' || c == '\r')
            c = ' ';
    std::fprintf(stderr, "vnbeacon: Error in method [%s]. Message: %s\n", method, line.c_str());
}
