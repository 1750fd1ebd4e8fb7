/*
 * Keeps two lists of host callbacks, one for touch samples and one for status changes, and calls
 * them on the thread that delivers. Adding gives an entry its own id; delivery checks, marks and
 * calls the copied entries in turn, with the mutex free during the call. Removal erases first and
 * then waits on that mark, so the two sides meet in calling_ and caller_.
 */
#include "devinterface.h"

#include <algorithm>
#include <vector>

namespace penpad {

namespace {
constexpr int32_t kNullPointer = -2;
}

template <typename Fn>
bool CallbackList<Fn>::add(Fn fn)
{
    if (!fn)
        return false;
    std::lock_guard<std::mutex> l(mutex_);
    entries_.push_back({fn, nextId_++});
    return true;
}

template <typename Fn>
bool CallbackList<Fn>::remove(Fn fn)
{
    if (!fn)
        return false;
    std::unique_lock<std::mutex> l(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [fn](const Entry &e) { return e.fn == fn; });
    if (it == entries_.end())
        return true;
    const uint64_t id = it->id;
    entries_.erase(it);
    // The entry is already erased, so what may remain is a call in progress. A callback that
    // unregisters itself runs on the calling thread and would wait forever for its own return.
    if (caller_ != std::this_thread::get_id())
        callEnded_.wait(l, [&] { return calling_ != id; });
    return true;
}

template <typename Fn>
template <typename Arg>
void CallbackList<Fn>::deliver(const Arg &arg, bool stopOnZero)
{
    std::vector<Entry> copy;
    {
        std::lock_guard<std::mutex> l(mutex_);
        copy.assign(entries_.begin(), entries_.end());
    }
    for (const Entry &e : copy) {
        {
            // Check and mark share one lock: a remove has either erased the entry before the check
            // or sees the mark and waits. Ids are compared because a function removed and added
            // again is a new entry.
            std::lock_guard<std::mutex> l(mutex_);
            if (std::none_of(entries_.begin(), entries_.end(), [&](const Entry &x) { return x.id == e.id; }))
                continue;  // removed since the copy was taken
            calling_ = e.id;
            caller_ = std::this_thread::get_id();
        }
        const int32_t result = e.fn(arg);
        {
            std::lock_guard<std::mutex> l(mutex_);
            calling_ = 0;
            caller_ = std::thread::id();
        }
        callEnded_.notify_all();
        if (stopOnZero && result == 0)
            break;
    }
}

template <typename Fn>
size_t CallbackList<Fn>::size() const
{
    std::lock_guard<std::mutex> l(mutex_);
    return entries_.size();
}

template class CallbackList<TouchInfoCallBack>;
template class CallbackList<DeviceStatusCallBack>;

int32_t CDevInterface::RegisterTouchInfoCallBack(TouchInfoCallBack fn)
{
    return touch_.add(fn) ? 0 : kNullPointer;
}

int32_t CDevInterface::UnregisterTouchInfoCallBack(TouchInfoCallBack fn)
{
    return touch_.remove(fn) ? 0 : kNullPointer;
}

int32_t CDevInterface::RegisterDeviceStatusCallBack(DeviceStatusCallBack fn)
{
    return status_.add(fn) ? 0 : kNullPointer;
}

int32_t CDevInterface::UnregisterDeviceStatusCallBack(DeviceStatusCallBack fn)
{
    return status_.remove(fn) ? 0 : kNullPointer;
}

void CDevInterface::DeliverTouch(const TouchInfo &sample)
{
    // A touch callback that returns 0 keeps the sample from the entries after it; status results
    // are ignored.
    touch_.deliver(sample, true);
}

void CDevInterface::DeliverStatus(int32_t status)
{
    status_.deliver(status, false);
}

}  // namespace penpad
