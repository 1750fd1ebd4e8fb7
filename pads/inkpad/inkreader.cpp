#include "inkreader.h"

#include "inkciphers.h"
#include "inklog.h"

#include <openssl/crypto.h>

#include <dlfcn.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace inkpad {

namespace {

constexpr auto kStopWait = std::chrono::seconds(30);

struct Reader {
    Reader();
    // Unloading the library or ending the process with a registration in place: the thread is
    // stopped as the unregistration does, before the library's code and state go. A thread that
    // still has not ended then is waited for: returning would let the loader unmap the code it
    // runs.
    ~Reader() { stopThread(true); }
    // Sets the stop flag under the mutex, so that no callback starts after it; waits for a
    // callback that runs (the host's code: nothing of ours can cut it short), then wakes the
    // thread and waits for its end up to kStopWait. A thread that has not ended by then runs only
    // library code and calls the host no more: it is left to end on its own (it closes its own
    // copy of the handle), and the library is kept loaded for it. On the thread itself (the host
    // unregistering or exiting from its callback) it only leaves it.
    void stopThread(bool unloading);

    std::mutex mutex;
    std::condition_variable endedChanged;  // also when a callback returns
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{true};
    bool inCallback = false;  // under mutex
    oshid::CancelToken token;
};

Reader::Reader()
{
    // The thread uses the pad's state and OpenSSL until it ends. Both are set up here, before the
    // reader is complete, so their clean-up at unload or exit comes after the reader's, which
    // stops the thread.
    (void)selection();
    // (Options that the thread's ciphers would load anyway: with none, the call does nothing.)
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
}

// Pins this library in the process for good: a later unloading leaves its code mapped.
void keepLibraryLoaded()
{
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void *>(&keepLibraryLoaded), &info) || !info.dli_fname
        || !dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE))
        WriteLog("  DataThread, the library cannot be kept loaded");
}

void Reader::stopThread(bool unloading)
{
    std::unique_lock<std::mutex> l(mutex);
    stop = true;
    token.fire();
    if (!thread.joinable())
        return;
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
        return;
    }
    if (inCallback) {
        WriteLog("  waiting for the touch callback to return");
        endedChanged.wait(l, [&] { return !inCallback; });
    }
    endedChanged.wait_for(l, kStopWait, [&] { return ended.load(); });
    if (!ended && unloading) {
        // The loader unmaps the library once this returns, and the thread still runs its code.
        WriteLog("  DataThread still running at unload: the library stays until it ends");
        endedChanged.wait(l, [&] { return ended.load(); });
    }
    if (ended) {
        thread.join();
        return;
    }
    WriteLog("  DataThread did not end in 30 s: left running, the library stays loaded");
    keepLibraryLoaded();
    thread.detach();
}

Reader &reader()
{
    static Reader r;
    return r;
}

int finish(int result)
{
    Reader &r = reader();
    {
        std::lock_guard<std::mutex> l(r.mutex);
        r.ended = true;
    }
    r.endedChanged.notify_all();
    return result;
}

int DataThread(TouchInfoCallBack callback)
{
    Reader &r = reader();
    WriteLog("  DataThread+");
    std::shared_ptr<oshid::HidHandle> handle = readHandle(true);
    const PadSelection pad = selection();
    if (!handle || !pad.valid) {
        WriteLog("  DataThread, ERROR");
        return finish(2);
    }
    ChannelKeys keys{};
    struct KeyWiper {
        ChannelKeys &k;
        ~KeyWiper() { OPENSSL_cleanse(&k, sizeof k); }
    } keyWiper{keys};
    if (pad.row.encrypted) {
        WriteLog("  DataThread, SDK LIB VERSION: %s", kChannelVersion);
        if (!SetEncryptionType(1)) {
            WriteLog("  DataThread, SetEncryptionType FAIL!!!");
            return finish(1);
        }
        HidChannelPort port(&r.token);
        SecureChannel channel(port);
        if (!channel.SDK_Certificate()) {
            WriteLog("  DataThread, Certificate FAIL!!!");
            return finish(1);
        }
        if (!channel.SDK_GetKey(keys)) {
            WriteLog("  DataThread, GetKey FAIL!!!");
            return finish(1);
        }
    } else if (!pad.plain()) {
        WriteLog("  set mouse to ID2");
        SetMouseMode(1);
    }
    WriteLog("  DataThread, loop start");
    PointDecoder decoder(pad, keys);
    const size_t length = pad.row.encrypted ? 34 : size_t(pad.inputLength);
    uint8_t buf[kMaxReport];
    bool failing = false;
    while (!r.stop) {
        std::memset(buf, 0, sizeof buf);
        const int n = handle->read(buf, length, -1, &r.token);
        if (n == oshid::HidHandle::Error) {
            // A pad that went away fails every read at once: wait for the stop instead of spinning.
            if (!failing)
                WriteLog("  DataThread, read failed");
            failing = true;
            pollfd p{r.token.fd(), POLLIN, 0};
            poll(&p, 1, 100);
            continue;
        }
        failing = false;
        if (n <= 0)
            continue;
        TouchInfo samples[4];
        const int k = decoder.decode(buf, size_t(n), samples);
        for (int i = 0; i < k && callback; ++i) {
            // Once stopping, nothing more reaches the host: it may be freeing what the callback
            // uses, or unloading the library. The flag is read under the mutex that the stop sets
            // it under, and the stop waits for a call it let start.
            {
                std::lock_guard<std::mutex> l(r.mutex);
                if (r.stop)
                    break;
                r.inCallback = true;
            }
            callback(samples[i]);
            {
                std::lock_guard<std::mutex> l(r.mutex);
                r.inCallback = false;
            }
            r.endedChanged.notify_all();
        }
    }
    WriteLog("  DataThread-");
    return finish(0);
}

}  // namespace

PointDecoder::~PointDecoder()
{
    OPENSSL_cleanse(&keys_, sizeof keys_);
}

void PointDecoder::decodePlain(const uint8_t *b, TouchInfo &t)
{
    t.x = b[2] * 256 + b[3];
    t.y = b[4] * 256 + b[5];
    t.pressure = (b[6] == 0 && b[7] == 0x20) ? 0 : (b[6] * 256 + b[7]) >> 5;
    t.state = 0;
}

bool PointDecoder::decodePoint(const uint8_t *p, int reportLength, TouchInfo &t)
{
    t.state = 0;
    auto pressure = [&](uint8_t status, uint8_t lo, uint8_t hi) { return (status & 7) == 7 ? lo + hi * 256 : 0; };
    switch (reportLength) {
    case 34:
        t.x = p[0] + p[1] * 256 + (p[7] >> 4) * 65536;
        t.y = p[2] + p[3] * 256 + (p[7] & 0x0F) * 65536;
        t.pressure = pressure(p[4], p[5], p[6]);
        return true;
    case 10:
        t.x = p[0] + p[1] * 256;
        t.y = p[2] + p[3] * 256;
        t.pressure = pressure(p[4], p[5], p[6]);
        return true;
    case 14:
        t.x = p[0] + p[1] * 256 + p[2] * 65536 + p[3] * 1048576;
        t.y = p[4] + p[5] * 256 + p[6] * 65536 + p[7] * 1048576;
        t.pressure = pressure(p[8], p[9], p[10]);
        return true;
    default:
        return false;
    }
}

int PointDecoder::DecryptPacket(const uint8_t *report, uint8_t *payload, const ChannelKeys &keys)
{
    uint8_t work[32];
    std::memcpy(work, report + 2, 32);
    // Every report is two chained blocks from the channel's IV; there is no padding.
    switch (report[1] >> 4) {
    case 1:
        SM4_Decrypt(keys.sm4Iv, payload, 32, work, keys.sm4Key, 1);
        return 0;
    case 2:
        return AES_CBC_Decrypt(work, 32, keys.aesKey, 32, keys.aesIv, payload) == 0 ? 0 : -1;
    default:
        return -1;
    }
}

int PointDecoder::decode(const uint8_t *report, size_t length, TouchInfo out[4])
{
    // The layouts read at most B0..B33 (enciphered), B0..B11 or B0..B7: a shorter report reads
    // zeros there, and nothing behind these bytes is needed.
    uint8_t b[40] = {};
    std::memcpy(b, report, std::min(length, sizeof b));
    if (pad_.row.encrypted) {
        // The payload holds four points at most: another count marks a corrupt report, which
        // gives nothing (logged once, as a hostile pad could send nothing else).
        const int count = b[1] & 0x0F;
        if (count < 1 || count > 4) {
            if (!countWarned_)
                WriteLog("  DataThread, report of %d points is corrupt", count);
            countWarned_ = true;
            return 0;
        }
        // 16 zero bytes behind the payload: a point read with a longer layout stays inside.
        uint8_t payload[48] = {};
        if (DecryptPacket(b, payload, keys_) != 0)
            return 0;
        for (int i = 0; i < count; ++i) {
            decodePoint(payload + 8 * i, pad_.inputLength, current_);
            out[i] = current_;
        }
        return count;
    }
    if (pad_.plain()) {
        decodePlain(b, current_);
        out[0] = current_;
        return 1;
    }
    if (!decodePoint(b + 1, pad_.inputLength, current_)) {
        if (!warned_)
            WriteLog("  DataThread, report length %d has no layout", pad_.inputLength);
        warned_ = true;
        return 0;
    }
    out[0] = current_;
    return 1;
}

int RegisterTouchInfoCallBack(TouchInfoCallBack callback)
{
    Reader &r = reader();
    WriteLog("  RegisterTouchInfoCallBack+");
    std::unique_lock<std::mutex> l(r.mutex);
    if (!r.ended) {
        WriteLog("  RegisterTouchInfoCallBack-, fail");
        return 3;
    }
    if (r.thread.joinable())
        r.thread.join();  // one that ended on its own
    clearLimitsQueried();
    r.stop = false;
    r.token.reset();
    r.ended = false;
    try {
        r.thread = std::thread(DataThread, callback);
    } catch (const std::system_error &) {
        r.ended = true;
        WriteLog("  RegisterTouchInfoCallBack-, fail");
        return 3;
    }
    WriteLog("  RegisterTouchInfoCallBack-, success");
    return 0;
}

int UnregisterTouchInfoCallBack()
{
    Reader &r = reader();
    WriteLog("  UnregisterTouchInfoCallBack+");
    clearLimitsQueried();
    r.stopThread(false);
    takeReadHandle();
    WriteLog("  UnregisterTouchInfoCallBack-, success");
    return 0;
}

}  // namespace inkpad
