// A user at an X display, as the window system sees one: finds top-level windows by title and
// sends pointer and key events through the XTEST extension. Kept apart from Qt and gtest, whose
// names clash with Xlib's macros.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct VnXWindowPlace {
    int x = 0;  // of the top-left corner, on the screen
    int y = 0;
    int width = 0;
    int height = 0;
};

class CVnXTestUser {
public:
    explicit CVnXTestUser(const std::string& display);
    ~CVnXTestUser();
    CVnXTestUser(const CVnXTestUser&) = delete;
    CVnXTestUser& operator=(const CVnXTestUser&) = delete;

    // Connected, and the server offers XTEST.
    bool Ready() const;
    // The first mapped top-level window with this title; 0 for none.
    std::uint32_t FindWindow(const std::string& title) const;
    VnXWindowPlace Place(std::uint32_t window) const;
    // Gives the window the keyboard, as a window manager does when it is clicked.
    void Focus(std::uint32_t window) const;
    void Click(int screenX, int screenY) const;
    // Letters and digits, typed one key at a time; keyName: an X key name ("Tab", "Return").
    void Type(const std::string& text) const;
    void PressKey(const std::string& keyName) const;

private:
    struct Connection;
    std::unique_ptr<Connection> m_connection;
};
