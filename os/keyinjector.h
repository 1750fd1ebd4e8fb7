#pragma once

// Keyboard injection, in place of the Windows call that auto-entry uses: key-down and key-up
// events of Windows virtual keys sent to whatever window has the keyboard focus. The X11 form
// (XTestKeyInjector) speaks XTest on a connection of its own.

#include <QChar>

#include <memory>
#include <mutex>

namespace os {

// The Windows virtual keys that auto-entry presses.
enum VirtualKey : int {
    VkTab = 0x09,
    VkReturn = 0x0D,
    VkControl = 0x11,
    VkSpace = 0x20,
    VkPrior = 0x21,
    VkNext = 0x22,
    VkEnd = 0x23,
    VkHome = 0x24,
    VkLeft = 0x25,
    VkUp = 0x26,
    VkRight = 0x27,
    VkDown = 0x28,
    VkF2 = 0x71,
};

class KeyInjector {
public:
    virtual ~KeyInjector() = default;
    // One key-down or key-up event; false when it could not be sent.
    virtual bool keyEvent(int virtualKey, bool down) = 0;
    // The virtual key of a character on the current keyboard layout (for letters, its upper-case
    // ASCII code), or -1.
    virtual int keyOfChar(QChar c) = 0;
    virtual void sleepMs(int ms) = 0;
};

// Holds a key down for its scope: the up event is sent on every way out, so an error between
// down and up never leaves the key (a Ctrl above all) pressed.
class KeyHold {
public:
    KeyHold(KeyInjector &k, int virtualKey) : k_(k), vk_(virtualKey) { down_ = k_.keyEvent(vk_, true); }
    ~KeyHold() { if (down_) k_.keyEvent(vk_, false); }
    KeyHold(const KeyHold &) = delete;
    KeyHold &operator=(const KeyHold &) = delete;
    bool isDown() const { return down_; }
    void release() { if (down_) { down_ = false; k_.keyEvent(vk_, false); } }
private:
    KeyInjector &k_;
    int vk_;
    bool down_ = false;
};

// A press: down, wait holdMs, up, wait afterMs.
void pressKey(KeyInjector &k, int virtualKey, int holdMs, int afterMs);

// XTest on the display that DISPLAY names, opened at first use on a connection of its own; all
// events go through one lock. Without a display every event fails, with one warning.
class XTestKeyInjector : public KeyInjector {
public:
    XTestKeyInjector();
    ~XTestKeyInjector() override;
    bool keyEvent(int virtualKey, bool down) override;
    int keyOfChar(QChar c) override;
    void sleepMs(int ms) override;
    // Whether a display could be opened (opens it when not yet tried).
    bool available();
private:
    struct State;
    std::mutex mutex_;
    std::unique_ptr<State> state_;
    bool openLocked();
};

} // namespace os
