/*
 * Opens a signature pad, turns its input reports into pen samples for the host's callbacks, and
 * obtains the pad's serial and limits. The first entry point opens the pad on the host's thread
 * and starts the worker, whose Step reads a report, has ParseReport decode it and delivers a
 * sample; a failed read leads through lose to reconnect. For kind 1, GetDeviceInfo sends requests
 * from the host's thread and sleeps until the worker has decoded the answers, so both threads must
 * be running. infoMutex_ guards what they share and is free while callbacks run.
 */
#include "hiddevmgr.h"

#include <iconv.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace penpad {

namespace {

struct KindRow {
    int kind;
    const char *pathText;
    int maxX, maxY, maxPressure;
    uint16_t vid, pid;
    uint8_t reportId;
    int readLength;
};

// The vid and pid columns are what the host is told and need not equal the ids in the path: the
// first row matches vid_ff01 and reports 2F52.
const KindRow kKinds[] = {
    {1, "#vid_ff01&pid_0001&col02", 21691, 13563, 1023, 0x2F52, 0x0161, 3, 16},
    {2, "#vid_ff01&pid_0002&col02", 10206, 7422, 2048, 0x0B57, 0x9003, 2, 16},
    {3, "#vid_ff01&pid_0003&col02", 21691, 13563, 1023, 0x2F52, 0xB061, 7, 8},
    {3, "#vid_2f52&pid_a62f&mi_00", 21691, 13563, 1023, 0x2F52, 0xA600, 7, 8},
    {4, "#vid_ff01&pid_0004&col02", 21691, 13563, 1023, 0x05AF, 0x0061, 7, 8},
};

constexpr uint16_t kKind1Vid = 0x2F52, kKind1Pid = 0x0161;
constexpr size_t kSerialText = CHIDDevMgr::kSerialSize - 1;  // room for the NUL

int le16(const uint8_t *p)
{
    return p[0] | p[1] << 8;
}

// UTF-16 to GBK, the code page of every text the library hands the host (its error texts too),
// at most `room` bytes, never cutting a character. A character GBK cannot hold (or a lone
// surrogate) becomes '?', as the Windows conversion to the ANSI code page does. iconv is glibc's;
// without its GBK module only ASCII passes.
std::string toGbk(const std::u16string &text, size_t room)
{
    const iconv_t cd = iconv_open("GBK", "WCHAR_T");
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // In hex, the pair D83D DE00 gives 10000 + (3D << 10) + 200 = 1F600; the extra ++i
            // skips its second half.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = '?';
        }
        char b[8];
        size_t n = 0;
        if (c < 0x80) {
            b[0] = char(c), n = 1;
        } else if (cd != iconv_t(-1)) {
            wchar_t w = wchar_t(c);
            char *in = reinterpret_cast<char *>(&w), *to = b;
            size_t inLeft = sizeof w, outLeft = sizeof b;
            if (iconv(cd, &in, &inLeft, &to, &outLeft) != size_t(-1) && inLeft == 0)
                n = sizeof b - outLeft;
            // Puts the descriptor back into its initial state, so a character that failed cannot
            // affect the next one.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
        if (n == 0)
            b[0] = '?', n = 1;
        // Ends the text instead of skipping: with room 19 and 18 bytes written, a two-byte
        // character stops the loop even if an ASCII one follows.
        if (out.size() + n > room)
            break;
        out.append(b, n);
    }
    if (cd != iconv_t(-1))
        iconv_close(cd);
    return out;
}

// Copies a text into a fixed field with its NUL; the bytes behind the NUL keep what was there.
void putText(char *field, size_t size, const char *text)
{
    // size must be at least 1; a longer text is cut to size - 1 bytes.
    const size_t n = std::min(std::strlen(text), size - 1);
    std::memcpy(field, text, n);
    field[n] = 0;
}

}  // namespace

bool MatchKind(const std::string &devicePath, PadKind &pad)
{
    for (const KindRow &row : kKinds) {
        if (devicePath.find(row.pathText) == std::string::npos)
            continue;
        pad.kind = row.kind;
        pad.maxX = row.maxX;
        pad.maxY = row.maxY;
        pad.maxPressure = row.maxPressure;
        pad.vid = row.vid;
        pad.pid = row.pid;
        pad.reportId = row.reportId;
        pad.readLength = row.readLength;
        return true;
    }
    return false;
}

CHIDDevMgr::CHIDDevMgr(CDevInterface &callbacks, PenpadDelays delays) : callbacks_(callbacks), delays_(delays) {}

CHIDDevMgr::~CHIDDevMgr()
{
    // Has to happen in this destructor: the worker uses this class's members and its Step and
    // Wake, which are gone once the base destructor runs.
    Shutdown();
}

void CHIDDevMgr::EnsureRunning()
{
    // Callers that arrive during the first opening wait here, so they too find the status set.
    // Once stopping_ is set, no worker is started again.
    std::lock_guard<std::mutex> l(startMutex_);
    if (IsRunning() || stopping_)
        return;
    InitPad();
    StartPolling();
}

int CHIDDevMgr::InitPad()
{
    status_ = OpenPad();
    // Set even when no pad was opened; status_ holds that outcome, and it sends the worker's first
    // Step to reconnect.
    ready_ = true;
    return 0;
}

void CHIDDevMgr::Shutdown()
{
    {
        std::lock_guard<std::mutex> l(startMutex_);
        stopping_ = true;
    }
    // Called without startMutex_: a callback still running on the worker may call an entry point,
    // which takes that lock in EnsureRunning, and a join under it would deadlock.
    StopPolling();
    {
        std::lock_guard<std::mutex> l(infoMutex_);
        pad_.handle.reset();
    }
    status_ = -1;
}

void CHIDDevMgr::Wake()
{
    cancel_.fire();
    {
        // A waiter that found its condition false holds the mutex until it sleeps. Passing through
        // the mutex therefore puts the notification after that moment, so it is not missed; the
        // same goes for infoMutex_ below. The stop flag must be set before.
        std::lock_guard<std::mutex> l(sleepMutex_);
    }
    sleepWake_.notify_all();
    {
        std::lock_guard<std::mutex> l(infoMutex_);
    }
    answerDecoded_.notify_all();
}

bool CHIDDevMgr::sleepFor(std::chrono::milliseconds d)
{
    std::unique_lock<std::mutex> l(sleepMutex_);
    return !sleepWake_.wait_for(l, d, [this] { return stopping_.load() || StopRequested(); });
}

std::shared_ptr<oshid::HidHandle> CHIDDevMgr::handle() const
{
    // The copy of the shared pointer keeps the handle open through a read or write even if lose
    // drops pad_.handle meanwhile.
    std::lock_guard<std::mutex> l(infoMutex_);
    return pad_.handle;
}

void CHIDDevMgr::SetPad(const PadKind &pad)
{
    std::lock_guard<std::mutex> l(infoMutex_);
    pad_ = pad;
}

PadKind CHIDDevMgr::Pad() const
{
    std::lock_guard<std::mutex> l(infoMutex_);
    return pad_;
}

void CHIDDevMgr::Serial(char out[kSerialSize]) const
{
    std::lock_guard<std::mutex> l(infoMutex_);
    std::memcpy(out, serial_, kSerialSize);
}

int CHIDDevMgr::StringRemaining() const
{
    std::lock_guard<std::mutex> l(infoMutex_);
    return stringRemaining_;
}

int CHIDDevMgr::StringCount() const
{
    std::lock_guard<std::mutex> l(infoMutex_);
    return stringCount_;
}

int32_t CHIDDevMgr::OpenPad()
{
    std::lock_guard<std::mutex> l(infoMutex_);
    // If no pad is found, pad_ keeps the previous kind and limits without a handle. A success
    // replaces the whole record, so the limits start from the table again.
    pad_.handle.reset();
    for (const oshid::HidDeviceEntry &e : oshid::enumerateHid()) {
        PadKind found;
        if (!MatchKind(e.devicePath, found))
            continue;
        std::shared_ptr<oshid::HidHandle> h(oshid::HidHandle::open(e.devicePath, true));
        if (!h)
            continue;
        found.handle = std::move(h);
        pad_ = std::move(found);
        return kStatusUsable;
    }
    return kStatusNotOpened;
}

// Appends to the serial area, never past its last byte (kept for the NUL).
void CHIDDevMgr::appendSerial(const uint8_t *bytes, size_t n)
{
    for (size_t i = 0; i < n && writePos_ < kSerialText; ++i)
        serial_[writePos_++] = bytes[i];
}

int CHIDDevMgr::ParseReport()
{
    const uint8_t *R = buffer_;
    std::lock_guard<std::mutex> l(infoMutex_);
    if (suppressed_ || pad_.kind == 0 || R[0] != pad_.reportId)
        return Nothing;
    switch (pad_.kind) {
    case 1:
        if (R[1] == 0x08) {
            // A report with R10 = 0 is only stored; a later one with another R10 releases the
            // stored bytes as the sample, and its own coordinates are not used. S is the stored
            // report shifted by two: S[2], S[3] = 10 27 (hex) give x = 16 + 39·256 = 10000.
            if (R[10] == 0) {
                std::memcpy(saved_, R + 2, sizeof saved_);
                return Nothing;
            }
            const uint8_t *S = saved_;
            sample_.x = S[2] + S[3] * 256;
            sample_.y = S[4] + S[5] * 256;
            sample_.pressure = S[1] == 0x11 ? std::min(pad_.maxPressure, S[6] + S[7] * 256) : 0;
            sample_.state = -1;
            return Sample;
        }
        if (R[1] != 0xBF)
            return Nothing;
        switch (R[2]) {
        case 0x90:
            return R[3] == 0xF0 && R[4] == 0x01 ? Answer : Nothing;
        case 0xA0:
            if (!awaitedAnswer(R))
                return Nothing;
            // Part 2 fills serial bytes 0..7 and part 3 bytes 8..17; the fields reach up to R[15],
            // the end of the 16-byte buffer.
            if (R[3] == 1) {
                answerVid_ = uint16_t(le16(R + 6));
                answerPid_ = uint16_t(le16(R + 8));
                pad_.keptValue = uint16_t(le16(R + 10));
                pad_.maxX = le16(R + 12);
                pad_.maxY = le16(R + 14);
                identityAnswered_ = true;
            } else if (R[3] == 2) {
                pad_.maxPressure = le16(R + 6);
                std::memcpy(serial_, R + 8, 8);
            } else if (R[3] == 3) {
                std::memcpy(serial_ + 8, R + 6, 10);
            } else {
                return Nothing;
            }
            return answerDecoded();
        case 0xA2:
            if (!awaitedAnswer(R))
                return Nothing;
            if (R[4] == 0xF1) {
                if (R[3] == 1) {
                    stringCount_ = le16(R + 6);
                    // 13 becomes 12, while 0 and 1 stay as they are.
                    if (stringCount_ > 1)
                        --stringCount_;
                    stringRemaining_ = stringCount_;
                    stringState_ = 2;
                } else if (R[3] == 2) {
                    stringState_ = 0;
                    stringRemaining_ = stringCount_;
                } else {
                    return Nothing;
                }
                // The start and the end answer both rewind, so a string read again overwrites the
                // area from its first byte.
                writePos_ = 0;
                return answerDecoded();
            }
            if (R[4] == 0xF2 && stringState_ == 2) {
                // With a count of 12, the first chunk adds 8 and leaves 4; the second adds those 4
                // and puts the NUL at serial_[12].
                if (stringRemaining_ > 8) {
                    appendSerial(R + 6, 8);
                    stringRemaining_ -= 8;
                } else {
                    appendSerial(R + 6, size_t(std::max(0, stringRemaining_)));
                    serial_[std::min(writePos_, kSerialText)] = 0;
                }
                return answerDecoded();
            }
            return Nothing;
        // Nothing is decoded from these codes, nor from 90 above: Answer makes Step clear the flag
        // but does not wake a waiting ask.
        case 0xC0:
        case 0xC1:
        case 0xD0:
            return Answer;
        default:
            return Nothing;
        }
    case 2:
        sample_.x = R[2] * 256 + R[3];
        sample_.y = R[4] * 256 + R[5];
        // The top two bits of R7 become bits 2 and 1, and the low bit of R1 becomes bit 0: R6 =
        // 80, R7 = C0, R1 = 01 (hex) give 1024 + 6 + 1 = 1031. The largest result is 2047.
        sample_.pressure = R[6] * 8 + ((R[7] >> 5) & 6) + (R[1] & 1);
        sample_.state = 1;
        return Sample;
    case 3: {
        const bool down = R[1] == 0xC1 || R[1] == 0x81;
        // The fields straddle bytes by one bit. R2..R7 = 03 04 22 12 34 56 (hex) give x = 18·256 +
        // 128 + 2 = 4738, y = 17·256 + 52 = 4404 and, with the pen down, pressure 1·256 + 86 =
        // 342.
        sample_.x = R[5] * 256 + ((R[2] & 1) * 128 + (R[3] >> 1));
        sample_.y = ((R[3] & 1) * 128 + (R[4] >> 1)) * 256 + R[6];
        sample_.pressure = down ? std::min(pad_.maxPressure, (R[2] >> 1) * 256 + R[7]) : 0;
        sample_.state = -1;
        return Sample;
    }
    case 4: {
        const bool down = R[1] == 0xC1 || R[1] == 0x81;
        sample_.x = R[2] + R[3] * 256;
        sample_.y = R[4] + R[5] * 256;
        // Low byte first, unlike kinds 2 and 3; the clamp keeps the pressure within the limit
        // reported to the host.
        sample_.pressure = down ? std::min(pad_.maxPressure, R[6] + R[7] * 256) : 0;
        sample_.state = -1;
        return Sample;
    }
    default:
        return Nothing;
    }
}

void CHIDDevMgr::sendRequest(std::initializer_list<uint8_t> bytes, std::chrono::milliseconds gap)
{
    // Set before the write, so that the worker cannot clear it for a fast answer before it is set.
    answerAwaited_ = true;
    uint8_t report[16] = {3};
    // At most 14 bytes fit between the leading 3 and the closing 20 (hex); unused ones stay 0. The
    // identity request goes out as 03 BF A0 01 00 0A 01, zeros, 20.
    std::copy(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 14), report + 1);
    report[15] = 0x20;
    // A missing handle sends nothing; the wait and the gap are kept, so the sequence keeps its
    // pace whatever happened to the pad.
    if (std::shared_ptr<oshid::HidHandle> h = handle())
        h->write(report, sizeof report, int(delays_.writeWait.count()));
    std::this_thread::sleep_for(gap);
}

// Under the info lock, from ParseReport: while the host waits for an answer, only that answer
// is decoded.
bool CHIDDevMgr::awaitedAnswer(const uint8_t *R) const
{
    // The index keeps a late chunk 0 from passing for chunk 1; the sub-code tells an A2 start from
    // a chunk with the same index. With no request waiting, any answer passes.
    return !awaited_.active || (R[2] == awaited_.request && R[3] == awaited_.index && (R[2] != 0xA2 || R[4] == awaited_.sub));
}

// Under the info lock, from ParseReport, for a decoded answer. The flag is cleared here too, not
// only by the worker's step: the host may return as soon as it is told.
int CHIDDevMgr::answerDecoded()
{
    answerAwaited_ = false;
    if (awaited_.active) {
        awaited_.answered = true;
        answerDecoded_.notify_all();
    }
    return Answer;
}

bool CHIDDevMgr::ask(std::initializer_list<uint8_t> bytes)
{
    // Needs at least four bytes: b[1], b[2] and b[3] are what the answer repeats in R[2], R[3] and
    // R[4]. The caller must not be the worker, which has to decode the answer meanwhile.
    const uint8_t *b = bytes.begin();
    {
        // Recorded before sending, because the answer may be decoded during the gap; the wait
        // below then ends at once.
        std::lock_guard<std::mutex> l(infoMutex_);
        awaited_ = Awaited{true, b[1], b[2], b[3], false};
    }
    sendRequest(bytes, delays_.requestGap);
    std::unique_lock<std::mutex> l(infoMutex_);
    // a refused pad's answers are not decoded: nothing to wait for
    answerDecoded_.wait_for(l, delays_.answerWait, [this] { return awaited_.answered || stopping_ || suppressed_; });
    const bool answered = awaited_.answered;
    awaited_ = Awaited();
    return answered;
}

bool CHIDDevMgr::ReadPadString()
{
    if (!ask({0xBF, 0xA2, 0x01, 0xF1, 0x0A}))
        return false;
    int count;
    {
        // Both counters are cut to 19 before the first chunk is requested, so the host and
        // ParseReport agree on which chunk is the last.
        std::lock_guard<std::mutex> l(infoMutex_);
        if (stringCount_ > int(kSerialText))
            stringCount_ = stringRemaining_ = int(kSerialText);
        count = stringCount_;
    }
    uint8_t i = 0;
    // A count of 19 asks for chunks 0, 1 and 2 (8 + 8 + 3 bytes); 8 or less, even 0, asks for one,
    // whose answer writes the NUL.
    while (count > 8) {
        if (!ask({0xBF, 0xA2, i, 0xF2, 0x0A}))
            return false;
        count -= 8;
        ++i;
    }
    return ask({0xBF, 0xA2, i, 0xF2, 0x0A}) && ask({0xBF, 0xA2, 0x02, 0xF1, 0x0A});
}

int32_t CHIDDevMgr::QueryPadInfo()
{
    const int kind = Pad().kind;
    if (kind == 1) {
        {
            // Cleared first, so that values from an earlier attempt cannot pass for this one's.
            std::lock_guard<std::mutex> l(infoMutex_);
            identityAnswered_ = false;
            answerVid_ = answerPid_ = 0;
            stringCount_ = stringRemaining_ = 0;
        }
        // The pad answers every request; without one the information is incomplete, and the
        // next GetDeviceInfo asks again.
        for (uint8_t part : {1, 2, 3})
            if (!ask({0xBF, 0xA0, part, 0x00, 0x0A, 0x01}))
                return kNoDevice;
        // Comes after the three parts, since the string is written over the serial bytes that
        // parts 2 and 3 filled.
        if (!ReadPadString())
            return kNoDevice;
        bool answered, same;
        {
            std::lock_guard<std::mutex> l(infoMutex_);
            answered = identityAnswered_;
            same = answerVid_ == kKind1Vid && answerPid_ == kKind1Pid;
        }
        if (!answered)
            return kNoDevice;  // asked again by the next GetDeviceInfo
        if (!same) {
            // From here ParseReport drops all reports, samples included. Nothing in this class
            // resets the flag, so it outlasts a reconnect.
            suppressed_ = true;
            sendRequest({0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1}, delays_.refusalGap);
            return kNoDevice;
        }
    } else if (kind == 3 || kind == 4) {
        const std::shared_ptr<oshid::HidHandle> h = handle();
        std::u16string serial, limits;
        if (h)
            h->indexedString(3, serial);
        // Keeps the serial up to its first '?', or whole if there is none. At most 19 bytes come
        // back, so the zeroed area still ends in a NUL.
        const std::string text = toGbk(serial.substr(0, serial.find(u'?')), kSerialText);
        // The string's UTF-16 units are used as numbers: 54BB 34FB (hex) mean 21691 by 13563. Unit
        // 2 is ignored; a short string or a zero among the other three leaves the table's limits.
        const bool haveLimits = h && h->indexedString(100, limits) && limits.size() >= 4 && limits[0] && limits[1] && limits[3];
        std::lock_guard<std::mutex> l(infoMutex_);
        std::memset(serial_, 0, sizeof serial_);
        std::memcpy(serial_, text.data(), text.size());
        if (haveLimits) {
            pad_.maxX = limits[0];
            pad_.maxY = limits[1];
            pad_.maxPressure = limits[3];
        }
    }
    infoRead_ = true;
    return 0;
}

int32_t CHIDDevMgr::GetDeviceInfo(DeviceInfo *info)
{
    if (!info)
        return kNullPointer;
    if (status_ != kStatusUsable || !ready_)
        return kNoDevice;
    {
        // Two host threads asking at once would interleave their requests and the answers.
        std::lock_guard<std::mutex> q(queryMutex_);
        // A success is remembered until lose clears infoRead_; after a failure the next call asks
        // again.
        if (!infoRead_ && QueryPadInfo() != 0)
            return kNoDevice;
    }
    std::lock_guard<std::mutex> l(infoMutex_);
    std::memcpy(info->serial, serial_, kSerialSize);
    info->minX = info->minY = info->maxX = info->maxY = 0;
    // maxPressure is also an input, so the host must set it before the call. With the marker, the
    // texts and ids stay untouched, and the coordinate limits are left at 0.
    if (info->maxPressure == kPressureOnlyMarker) {
        info->maxPressure = pad_.maxPressure;
        info->reserved = 85;
        return 0;
    }
    putText(info->vendor, sizeof info->vendor, "Quildo");
    putText(info->model, sizeof info->model, "QNB50");
    putText(info->version, sizeof info->version, "0.3.0.4");
    info->maxX = pad_.maxX;
    info->maxY = pad_.maxY;
    info->maxPressure = pad_.maxPressure;
    info->reserved = 0;
    info->VID = pad_.vid;
    info->PID = pad_.pid;
    return 0;
}

void CHIDDevMgr::lose()
{
    {
        std::lock_guard<std::mutex> l(infoMutex_);
        pad_.handle.reset();
    }
    ready_ = false;
    infoRead_ = false;
    status_ = kStatusLost;
    // Sent after infoMutex_ is released, because the callback may call an entry point that takes
    // it.
    callbacks_.DeliverStatus(kStatusLost);
}

void CHIDDevMgr::reconnect()
{
    // Each failed search is followed by a pause; a stop during any pause returns without reporting
    // the pad usable.
    while (OpenPad() != kStatusUsable)
        if (!sleepFor(delays_.reconnectPoll))
            return;
    if (!sleepFor(delays_.settle))
        return;
    status_ = kStatusUsable;
    // After a loss ready_ is still false here, so GetDeviceInfo called from this callback returns
    // kNoDevice.
    callbacks_.DeliverStatus(kStatusUsable);
    ready_ = true;
}

int CHIDDevMgr::Step()
{
    if (status_ != kStatusUsable) {
        reconnect();
        return 0;
    }
    const std::shared_ptr<oshid::HidHandle> h = handle();
    // A missing handle counts as a read error and so takes the path of a lost pad.
    int got = oshid::HidHandle::Error;
    // A report shorter than the buffer then leaves zeros behind it, not bytes of the one before.
    std::memset(buffer_, 0, sizeof buffer_);
    if (h)
        got = h->read(buffer_, size_t(std::min<int>(Pad().readLength, kReadBufferSize)), -1, &cancel_);
    if (got == oshid::HidHandle::Cancelled)
        return 0;  // stopping
    if (got <= 0) {
        lose();
        reconnect();
        return 0;
    }
    // The report already read is still decoded after a loss. lose has cleared ready_, so its
    // sample goes out with pressure 0, and the next Step reconnects.
    if (!h->connected())
        lose();
    else
        status_ = kStatusUsable;
    const int result = ParseReport();
    if (result == Sample) {
        // The pressure is changed in a copy, so sample_ keeps the value as decoded.
        TouchInfo sample = sample_;
        if (!ready_)
            sample.pressure = 0;
        callbacks_.DeliverTouch(sample);
    } else if (result == Answer) {
        answerAwaited_ = false;
    }
    return 0;
}

}  // namespace penpad
