/*
 * Sends Windows virtual-key events to the X server through XTest and answers which virtual key
 * types a character. A key travels from virtual key to keysym to the keycode of the current
 * keymap, and fails if any step has no answer. The display connection is opened by the first call
 * that needs it, and the mutex guards it together with the flags that limit opening and warning to
 * once. pressKey() builds a timed press on top of any KeyInjector.
 */
#include "os/keyinjector.h"

#include <QtGlobal>

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <thread>

namespace os {

void pressKey(KeyInjector &k, int virtualKey, int holdMs, int afterMs)
{
    {
        // The inner block ends the hold's scope, so the up event goes out before the afterMs wait
        // starts.
        KeyHold hold(k, virtualKey);
        if (holdMs > 0)
            k.sleepMs(holdMs);
    }
    if (afterMs > 0)
        k.sleepMs(afterMs);
}

struct XTestKeyInjector::State {
    Display *display = nullptr;
    // Stays true after a failed open, so later calls fail at once and a display that appears
    // afterwards is not picked up.
    bool tried = false;
    bool warned = false;
};

XTestKeyInjector::XTestKeyInjector() : state_(new State) {}

XTestKeyInjector::~XTestKeyInjector()
{
    if (state_->display)
        XCloseDisplay(state_->display);
}

// The caller must hold mutex_; the public methods lock it first, and std::mutex cannot be locked
// twice by one thread.
bool XTestKeyInjector::openLocked()
{
    if (state_->display)
        return true;
    if (!state_->tried) {
        state_->tried = true;
        Display *d = XOpenDisplay(nullptr);
        int ev, err, major, minor;
        if (d && XTestQueryExtension(d, &ev, &err, &major, &minor)) {
            state_->display = d;
            return true;
        }
        // A display without XTest is of no use here, so its connection is closed and
        // state_->display stays null.
        if (d)
            XCloseDisplay(d);
    }
    if (!state_->warned) {
        state_->warned = true;
        qWarning("keyboard injection: no X display with the XTest extension; no keys are sent");
    }
    return false;
}

bool XTestKeyInjector::available()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return openLocked();
}

static KeySym keysymOf(int vk)
{
    switch (vk) {
    case VkTab: return XK_Tab;
    case VkReturn: return XK_Return;
    case VkControl: return XK_Control_L;
    case VkSpace: return XK_space;
    case VkPrior: return XK_Prior;
    case VkNext: return XK_Next;
    case VkEnd: return XK_End;
    case VkHome: return XK_Home;
    case VkLeft: return XK_Left;
    case VkUp: return XK_Up;
    case VkRight: return XK_Right;
    case VkDown: return XK_Down;
    case VkF2: return XK_F2;
    default: break;
    }
    // Letters and digits: the virtual key is the upper-case ASCII code; X names the lower case.
    if ((vk >= '0' && vk <= '9'))
        return KeySym(vk);
    // For example 'A' (0x41) becomes 0x41 - 0x41 + 0x61 = 0x61, the keysym of 'a'.
    if (vk >= 'A' && vk <= 'Z')
        return KeySym(vk - 'A' + 'a');
    return NoSymbol;
}

bool XTestKeyInjector::keyEvent(int virtualKey, bool down)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!openLocked())
        return false;
    const KeySym sym = keysymOf(virtualKey);
    if (sym == NoSymbol)
        return false;
    const KeyCode code = XKeysymToKeycode(state_->display, sym);
    if (code == 0)
        return false;
    const bool ok = XTestFakeKeyEvent(state_->display, code, down ? True : False, CurrentTime);
    // Xlib buffers requests; without the flush the event could wait in the buffer while the caller
    // sleeps through its hold time.
    XFlush(state_->display);
    return ok;
}

// Both cases of a letter give the same key: 'a' and 'A' return 0x41, so Shift is left to the
// caller. With no display there is no keymap to ask, and the ASCII mapping alone decides.
int XTestKeyInjector::keyOfChar(QChar c)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const ushort u = c.unicode();
    if (u > 0x7F)
        return -1;
    const char ch = char(u);
    int vk = -1;
    if (ch >= 'a' && ch <= 'z')
        vk = ch - 'a' + 'A';
    else if ((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))
        vk = ch;
    // The character must be on the current keymap for its key to be pressed.
    if (vk < 0 || !openLocked())
        return vk;
    return XKeysymToKeycode(state_->display, keysymOf(vk)) ? vk : -1;
}

// Takes no lock, so other threads can send events during the wait.
void XTestKeyInjector::sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace os
