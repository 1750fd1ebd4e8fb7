#pragma once

// The host's callbacks of penpad: the touch list and the status list. Entry points on any
// thread add and remove entries; the worker hands each sample and status change to the entries
// in registration order.
//
// Delivery walks a copy of the list taken under the list's mutex, so a callback may register or
// unregister functions, itself included, during its call. Before each call the entry is looked
// up again, and an Unregister on another thread that removes the entry being called waits until
// that call has returned: once Unregister returns there, the function is not called again
// (unless it is still registered through another entry). Callbacks must return promptly.

#include "pads/signpad.h"

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

namespace penpad {

template <typename Fn>
class CallbackList {
public:
    // Appends fn; false for null.
    bool add(Fn fn);
    // Removes the first entry equal to fn; false for null.
    bool remove(Fn fn);
    // Calls every entry with arg in order; when stopOnZero, a result of 0 ends the walk.
    template <typename Arg>
    void deliver(const Arg &arg, bool stopOnZero);
    size_t size() const;

private:
    struct Entry {
        Fn fn;
        uint64_t id;
    };
    mutable std::mutex mutex_;
    std::condition_variable callEnded_;
    std::list<Entry> entries_;
    uint64_t nextId_ = 1;
    uint64_t calling_ = 0;  // the entry being called, 0 for none
    std::thread::id caller_;
};

class CDevInterface {
public:
    int32_t RegisterTouchInfoCallBack(TouchInfoCallBack fn);
    int32_t UnregisterTouchInfoCallBack(TouchInfoCallBack fn);
    int32_t RegisterDeviceStatusCallBack(DeviceStatusCallBack fn);
    int32_t UnregisterDeviceStatusCallBack(DeviceStatusCallBack fn);

    void DeliverTouch(const TouchInfo &sample);
    void DeliverStatus(int32_t status);

private:
    CallbackList<TouchInfoCallBack> touch_;
    CallbackList<DeviceStatusCallBack> status_;
};

}  // namespace penpad
