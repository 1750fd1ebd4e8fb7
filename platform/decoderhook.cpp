/*
 * Keeps one decoder pointer and its step callback for the whole process, changed and read under
 * one mutex. The pointer serves only as an identity and is never dereferenced.
 */
#include "platform/decoderhook.h"

#include <mutex>

namespace {

struct CurrentDecoder {
    std::mutex lock;
    const void *decoder = nullptr;
    std::function<int()> stepCounter;
};

CurrentDecoder &current()
{
    static CurrentDecoder c;
    return c;
}

} // namespace

void registerCurrentDecoder(const void *decoder, std::function<int()> stepCounter)
{
    CurrentDecoder &c = current();
    std::lock_guard<std::mutex> guard(c.lock);
    // Both fields end up set or both empty: a missing callback clears the pointer, and a null
    // pointer clears the callback. currentDecoderStep can therefore test the pointer alone before
    // calling.
    c.decoder = stepCounter ? decoder : nullptr;
    c.stepCounter = c.decoder ? std::move(stepCounter) : std::function<int()>();
}

void unregisterCurrentDecoder(const void *decoder)
{
    CurrentDecoder &c = current();
    std::lock_guard<std::mutex> guard(c.lock);
    // If B has replaced A, a late call for A must not remove B.
    if (c.decoder != decoder)
        return;
    c.decoder = nullptr;
    c.stepCounter = std::function<int()>();
}

bool currentDecoderStep(int *step)
{
    CurrentDecoder &c = current();
    std::lock_guard<std::mutex> guard(c.lock);
    if (!c.decoder || !step)
        return false;
    *step = c.stepCounter();
    return true;
}
