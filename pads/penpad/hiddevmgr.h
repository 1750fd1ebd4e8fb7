#pragma once

// penpad's device manager: the pad kinds, the decoding of their reports, the pad information and
// the worker that reads the pad.
//
// Kinds are recognised by a text in the collection's Windows-form device path (os/hid gives it),
// tested in table order:
//
//   kind  path contains               maxX   maxY   maxP  VID:PID     id  read
//   1     #vid_ff01&pid_0001&col02    21691  13563  1023  2F52:0161   3   16
//   2     #vid_ff01&pid_0002&col02    10206   7422  2048  0B57:9003   2   16
//   3     #vid_ff01&pid_0003&col02    21691  13563  1023  2F52:B061   7    8
//   3     #vid_2f52&pid_a62f&mi_00    21691  13563  1023  2F52:A600   7    8
//   4     #vid_ff01&pid_0004&col02    21691  13563  1023  05AF:0061   7    8
//
// The limits are starting values: kind 1 takes the pad's answers, kinds 3 and 4 its USB string
// 100. Requests to the pad are 16-byte output reports (03 ... 20); kind 1 answers them with input
// reports that the worker decodes.
//
// Threads: the worker opens the pad, reads and decodes; the host thread in GetDeviceInfo sends
// the requests and reads what the worker decoded. The host waits for each request's answer
// before the next request: the pad answers in order, but the worker may fall behind the host's
// pace, and a length or a chunk taken before its answer is decoded splices the serial. While a
// request waits, an answer to any other request (one that came after its wait gave up) is not
// decoded. The status word and the ready, information, suppression and answer flags are
// atomic; the serial area, the limits, the ids, the string state and the awaited request are
// under one lock; the pad handle is shared, so a loss on the worker never closes it under a
// request on the host thread.

#include "devinterface.h"
#include "os/hid/hidraw.h"
#include "pollthread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace penpad {

enum : int32_t {
    kStatusUsable = 0,
    kStatusLost = 431001,
    kStatusNotOpened = 431006,
    kNoDevice = -1,
    kNullPointer = -2,
    kNotSupported = -3,
};

// The pad record: the open collection and what its kind says.
struct PadKind {
    std::shared_ptr<oshid::HidHandle> handle;
    uint8_t reportId = 0;
    int kind = 0;
    int readLength = 0;
    uint16_t keptValue = 0;  // from kind 1's identity answer; not used
    int maxX = 0, maxY = 0, maxPressure = 0;
    uint16_t vid = 0, pid = 0;
};

// Sets the kind's fields (not the handle) when the path names one; false otherwise.
bool MatchKind(const std::string &devicePath, PadKind &pad);

// The waits of the manager; the library uses these values, tests of the core shorter ones.
struct PenpadDelays {
    std::chrono::milliseconds reconnectPoll{100};   // between searches for a lost pad
    std::chrono::milliseconds settle{3000};         // from finding the pad to reporting it usable
    std::chrono::milliseconds writeWait{100};       // for a request to be written
    std::chrono::milliseconds requestGap{20};       // after each request
    std::chrono::milliseconds refusalGap{1};        // after the refusal report
    std::chrono::milliseconds answerWait{1000};     // for a request's answer, after the gap
};

class CHIDDevMgr : public CPollThread {
public:
    enum ParseResult { Nothing = 0, Sample = 2, Answer = 3 };
    static constexpr size_t kSerialSize = 20;
    static constexpr int32_t kPressureOnlyMarker = 1056840;

    explicit CHIDDevMgr(CDevInterface &callbacks, PenpadDelays delays = PenpadDelays());
    ~CHIDDevMgr() override;

    // The entry points' prologue: opens the pad and starts the worker unless it runs (once,
    // however many threads call it first).
    void EnsureRunning();
    int InitPad();
    // Stops the worker for good (unload): wakes its read and sleeps and joins it; closes the pad.
    void Shutdown();

    int32_t Status() const { return status_; }
    bool Ready() const { return ready_; }
    bool InfoRead() const { return infoRead_; }
    bool Suppressed() const { return suppressed_; }
    bool AnswerAwaited() const { return answerAwaited_; }
    int32_t GetDeviceInfo(DeviceInfo *info);

    // Opens the first collection whose path names a kind: 0, or 431006 when there is none.
    int32_t OpenPad();
    // Decodes the read buffer (R0 = report id) into the sample slot or the answer fields.
    int ParseReport();
    // Reads the pad's serial and limits for its kind: 0, or -1 when kind 1 left a request
    // unanswered (asked again by the next call) or identified itself with other ids (then
    // refused for good).
    int32_t QueryPadInfo();
    // Reads kind 1's string into the serial area (start, chunks, end): false when an answer did
    // not come, and the serial area then holds no whole string.
    bool ReadPadString();

    // For tests and fuzzing of the decoder: the pad's kind without a handle, the read buffer,
    // the decoded sample and the shared fields.
    void SetPad(const PadKind &pad);
    uint8_t *ReadBuffer() { return buffer_; }
    static constexpr size_t kReadBufferSize = 16;
    const TouchInfo &LastSample() const { return sample_; }
    PadKind Pad() const;
    void Serial(char out[kSerialSize]) const;
    int StringRemaining() const;
    int StringCount() const;

protected:
    int Step() override;
    void Wake() override;

private:
    void lose();
    void reconnect();
    bool sleepFor(std::chrono::milliseconds d);  // false when stopping
    void sendRequest(std::initializer_list<uint8_t> bytes, std::chrono::milliseconds gap);
    // Sends a kind-1 request and waits until its answer is decoded: false when it did not come.
    bool ask(std::initializer_list<uint8_t> bytes);
    bool awaitedAnswer(const uint8_t *R) const;
    int answerDecoded();
    void appendSerial(const uint8_t *bytes, size_t n);
    std::shared_ptr<oshid::HidHandle> handle() const;

    CDevInterface &callbacks_;
    const PenpadDelays delays_;

    std::mutex startMutex_;
    std::mutex queryMutex_;  // one host thread at a time asks the pad
    std::atomic<int32_t> status_{-1};
    std::atomic<bool> ready_{false}, infoRead_{false}, suppressed_{false}, answerAwaited_{false};
    std::atomic<bool> stopping_{false};
    oshid::CancelToken cancel_;
    std::mutex sleepMutex_;
    std::condition_variable sleepWake_;

    // the pad record, the serial area, the limits, the ids and the string state
    mutable std::mutex infoMutex_;
    PadKind pad_;
    uint8_t serial_[kSerialSize] = {};
    size_t writePos_ = 0;
    int stringCount_ = 0, stringRemaining_ = 0, stringState_ = 0;
    bool identityAnswered_ = false;
    uint16_t answerVid_ = 0, answerPid_ = 0;
    // the request whose answer the host waits for (its A0/A2 code, index and A2 sub-code)
    struct Awaited {
        bool active = false;
        uint8_t request = 0, index = 0, sub = 0;
        bool answered = false;
    } awaited_;
    std::condition_variable answerDecoded_;

    // the worker's own
    uint8_t buffer_[kReadBufferSize] = {};
    uint8_t saved_[8] = {};
    TouchInfo sample_{};
};

}  // namespace penpad
