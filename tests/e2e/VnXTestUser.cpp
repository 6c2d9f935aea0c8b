/*
 * Acts as a person at an X display, over one Xlib connection that all the methods share. Ready has
 * to be checked first, because the other methods use the display without testing it for null.
 * FindWindow then turns a title into a window id, Place turns that id into screen coordinates, and
 * the input methods act on them. Input that was sent is followed by XSync, so the X server has
 * processed it on return, though the receiving application may not have.
 */
#include "tests/e2e/VnXTestUser.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstring>
#include <memory>

struct CVnXTestUser::Connection {
    Display* display = nullptr;
    bool xtest = false;
};

namespace {

// A window property as raw bytes, whatever its type (titles come as UTF8_STRING or STRING).
std::string Property(Display* display, Window window, Atom name)
{
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // The length of 1024 counts 32-bit units, so at most 4096 bytes of a title are read. A window
    // without the property still gives Success, but with null data, hence the second test.
    if (XGetWindowProperty(display, window, name, 0, 1024, False, AnyPropertyType, &type, &format, &count, &after,
                           &data) != Success ||
        data == nullptr)
        return {};
    std::unique_ptr<unsigned char, decltype(&XFree)> owned(data, &XFree);
    // The count is in items of the given format, so it equals the number of bytes only for format
    // 8.
    return format == 8 ? std::string(reinterpret_cast<char*>(data), count) : std::string();
}

// A window that went away between finding and using it is a failed step, not the end of the test
// process (Xlib's default handler exits).
int IgnoreError(Display*, XErrorEvent*) { return 0; }

}  // namespace

CVnXTestUser::CVnXTestUser(const std::string& display) : m_connection(std::make_unique<Connection>())
{
    // The handler applies to the whole process, not to one display, and it stays set after this
    // object is gone.
    XSetErrorHandler(&IgnoreError);
    m_connection->display = XOpenDisplay(display.c_str());
    int event = 0, error = 0, major = 0, minor = 0;
    m_connection->xtest =
        m_connection->display != nullptr && XTestQueryExtension(m_connection->display, &event, &error, &major, &minor);
}

CVnXTestUser::~CVnXTestUser()
{
    if (m_connection->display != nullptr)
        XCloseDisplay(m_connection->display);
}

bool CVnXTestUser::Ready() const { return m_connection->xtest; }

std::uint32_t CVnXTestUser::FindWindow(const std::string& title) const
{
    Display* display = m_connection->display;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return 0;
    // A root without children gives a null pointer, for which unique_ptr doesn't call XFree.
    std::unique_ptr<Window, decltype(&XFree)> owned(children, &XFree);
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes {};
        // The attributes can't be read if the window was destroyed after XQueryTree listed it.
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable)
            continue;
        if (Property(display, children[i], netName) == title || Property(display, children[i], XA_WM_NAME) == title)
            return static_cast<std::uint32_t>(children[i]);
    }
    return 0;
}

VnXWindowPlace CVnXTestUser::Place(std::uint32_t window) const
{
    Display* display = m_connection->display;
    VnXWindowPlace place;
    XWindowAttributes attributes {};
    if (!XGetWindowAttributes(display, window, &attributes))
        return place;
    Window child = 0;
    // The x and y in the attributes are relative to the parent window, so the window's own origin
    // is translated to the root instead.
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &place.x, &place.y, &child);
    place.width = attributes.width;
    place.height = attributes.height;
    return place;
}

void CVnXTestUser::Focus(std::uint32_t window) const
{
    XSetInputFocus(m_connection->display, window, RevertToPointerRoot, CurrentTime);
    XSync(m_connection->display, False);
}

void CVnXTestUser::Click(int screenX, int screenY) const
{
    Display* display = m_connection->display;
    // Button events carry no position, so the pointer has to move first; screen -1 means the one
    // it is on.
    XTestFakeMotionEvent(display, -1, screenX, screenY, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
}

void CVnXTestUser::Type(const std::string& text) const
{
    // A letter or digit is its own X key name, which is why a single character can be passed on as
    // one.
    for (char c : text)
        PressKey(std::string(1, c));
}

void CVnXTestUser::PressKey(const std::string& keyName) const
{
    Display* display = m_connection->display;
    const KeyCode code = XKeysymToKeycode(display, XStringToKeysym(keyName.c_str()));
    if (code == 0)
        return;
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XSync(display, False);
}
