#pragma once

// A simulated card reader of the maker: the state machine behind the USB HID reports (or any
// other byte pipe). Bytes from the host go in through hostWrite; the reader's answers come out
// as a byte stream or as 64-byte HID reports. It knows nothing of the host's classes.
//
// The reader speaks SAM frames (AA AA AA 96 69 / AA AA AA 5A A5, big-endian length = data + 1,
// data, XOR checksum over length and data) or, in the encrypting model's mode, 0xBB frames
// (BB, command, big-endian length = data + 1, data, XOR checksum over command, length and data).
//
// Answers (SAM mode, data bytes of the answer frame):
//   09 01          -> 09 01 90 <version text>
//   06 01          -> 06 01 90 08 <physical id>  (PhyIdLayout::Echo, default)
//                     00 00 90 08 <physical id>  (PhyIdLayout::Status)
//                     status 0x80 and no id when no card lies on the reader
//   08 10 <APDU>   -> 08 10 90 <APDU response with status word>  (SIM card)
//   11 FF          -> 11 FF 90 (status query)
//   12 FF          -> 12 FF 90 <16-byte module id>
//   09 12 <16 bytes> -> 09 12 90; the bytes become the module id (other lengths: no answer)
//   20 01          -> 00 00 9F with a card, 00 00 80 without
//   20 02          -> 00 00 90 with a card, 00 00 81 without
//   30 01 / 30 10  -> 00 00 90 <text length BE16> <photo length BE16> <text> <photo>
//                     (30 10 adds a third length and the fingerprint block), 00 00 41 without
//   09 3C 01       -> 09 3C 90 (code scanning started)
//   09 3B 01 / 00  -> 09 3B 90 (sound recording started / stopped)
//   08 62 <18 bytes> -> 08 62 90 (IMSI pair written; see writtenImsi), 08 62 6F for other lengths
//   08 63 01 <12 bytes> -> 08 63 90 (service centre written; see writtenSmsc), else 08 63 6F
//   09 10 00 01, 09 0E 01, 09 1D 90 80 -> no answer
//   anything else  -> no answer, unless setAnswer installed one
// Card-channel frames (cloud models): the ATTRIB frame (data 1D ...) is answered 08 00 ...,
// the SELECT 60 02 frame (data 00 A4 ...) by two frames (the second carries the 16-byte card
// DN), each frame holding 52 0A F0 by the card's answers (see CloudDialogue).
// The preread stream carries the whole card: its first prereadFrames - 1 frames hold, in order,
// slices of text + photo as 5C <index> <slice> A5 5A (then 90 00 00); the two pad bytes take
// the cloud client's step-11 change.
// 0xBB mode: command 01 -> version text, 02 -> 24-byte random, 03 -> the data is a card-channel
// frame, handled as above, its answers wrapped in command 03 frames.
//
// SAM box (setSamBox): a shared security module without a card. The module commands above are
// answered as usual; 30 01 / 30 10 start the module's side of a card dialogue instead: it asks
// the card one card-channel frame per step, 3 to 31 (data 80 B0 <step> 00; steps 5 and 7 are
// the key frames 80 52 0A F0 <step>, which make the card of a cloud model answer), repeats an
// unanswered question every samBoxRepeat (at most 50 times), and takes each card-channel frame
// from the host as the card's answer to the current step. After step 31 it answers
// 00 00 90 <text length> <photo length> [00 00 for 30 10] <text> <photo>, built only from the
// card slices of steps 7 to 31 (a card of 256 + 1024 bytes), or 00 00 41 when a slice is
// missing or out of order.
//
// Every answer frame starts in a fresh report; a report is 64 bytes, zero-filled after the end
// of the frame. Host bytes are accepted as a stream or as zero-filled reports: zero bytes between
// frames are filler, other bytes outside a frame are counted as discarded.
//
// Thread-safe: the host side, the scripting calls and the output may be used from different
// threads.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace readersim {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr size_t kReportSize = 64;
// Matches any request in Fault::command and setAnswer.
constexpr uint32_t kAnyCommand = 0xFFFFFFFFu;

enum class Mode {
    Sam,          // SAM frames (all models except the encrypting one)
    EncryptingBb  // 0xBB frames of the encrypting model (USB 2021:0005)
};

enum class PhyIdLayout {
    Echo,   // 06 01 90 <payload>: the command code echoed, as for the reader's own commands
    Status  // 00 00 90 <payload>: the status bytes of a card command
};

// One HID report from the reader; `length` is the actual length of the transfer (64 unless a
// script asks for short reports).
struct Report {
    std::array<uint8_t, kReportSize> data{};
    size_t length = kReportSize;
};

// The card on the reader.
struct Card {
    Bytes text;         // normally 256 bytes (UTF-16LE)
    Bytes photo;        // normally 1024 bytes
    Bytes fingerprint;  // sent only for 30 10; may be empty
};

// The card dialogue of cloud models (readers without their own security module).
struct CloudDialogue {
    Bytes dn;                 // 16 bytes: data bytes 0 to 15 of the second frame after SELECT 60 02
    int prereadFrames = 26;   // frames the reader streams after the second 52 0A F0 frame;
                              // the last one's data begins with six zero bytes
};

// A one-shot (or counted) disturbance of the answer to a matching request.
struct Fault {
    enum class Kind {
        Delay,        // answer after `delay`
        Drop,         // no answer
        Split,        // answer in short reports of `pieces` bytes (the last size repeats), `delay`
                      // between the reports
        Garble,       // flip all bits of the answer byte at `offset` (default 9: a data byte)
        BadPreamble,  // the answer's first byte is replaced by 0x55
        BadChecksum,  // the answer's checksum is wrong
        Oversize,     // the length field promises 200 more bytes than the frame holds
        Status,       // the answer carries `status` as its status byte (SW3) and no payload
        Replace,      // answer with `bytes` verbatim instead (may be empty or garbage)
        ShortReport   // the answer's reports have actual length `pieces[0]` (default 8) and
                      // the rest of the frame is lost
    };
    Kind kind = Kind::Delay;
    uint32_t command = kAnyCommand;  // the request's command code: SAM data bytes 0-1 (0x0901),
                                     // 0xBB command byte, or kAnyCommand
    int count = 1;                   // matching requests it applies to; -1 = every one
    std::chrono::milliseconds delay{0};
    std::vector<size_t> pieces;
    size_t offset = 9;
    uint8_t status = 0;
    Bytes bytes;
};

// One request the reader received, for the tests to look at.
struct Request {
    enum class Kind { SamModule, SamCardChannel, Bb, Raw };
    Kind kind = Kind::Raw;
    uint32_t command = 0;  // command code as in Fault::command (0 for Raw)
    Bytes frame;           // the whole frame as received (Raw: the discarded bytes)
};

class ReaderSimulator {
public:
    ReaderSimulator();
    ~ReaderSimulator();
    ReaderSimulator(const ReaderSimulator &) = delete;
    ReaderSimulator &operator=(const ReaderSimulator &) = delete;

    // --- configuration ---------------------------------------------------------------------
    void setMode(Mode mode);
    Mode mode() const;
    void setVersion(const std::string &text);        // default "ZVSIM V1.0.0"
    std::string version() const;
    void setPhysicalId(const Bytes &id);             // default 8 bytes 01 02 03 04 05 06 07 08
    void setPhyIdLayout(PhyIdLayout layout);
    void setIccid(const std::string &digits);        // 20 digits as the host shows them
    void setImsi(const std::string &digits);         // 18 digits as the host shows them
    // The data of the last accepted SIM write: 08 62 (two 9-byte EF IMSI contents, the first of
    // which the SIM's IMSI becomes) and 08 63 (01 and a 12-byte service-centre address).
    Bytes writtenImsi() const;
    Bytes writtenSmsc() const;
    void setModuleId(const Bytes &sixteenBytes);     // answer of 12 FF
    Bytes moduleId() const;                          // as set, or as last written by 09 12
    void setRandom(const Bytes &bytes);              // 0xBB command 02; default 24 fixed bytes
    void setCloudDialogue(const CloudDialogue &dialogue);
    void setSamBox(bool on);
    bool samBox() const;
    void setSamBoxRepeat(std::chrono::milliseconds interval);  // default 60 ms
    // The step the SAM box waits at (0: no dialogue under way).
    int samBoxStep() const;
    // Fixed answer (frame data) for a SAM command code, or for an APDU under 08 10 when
    // `apdu` is not empty; replaces the built-in answer. Empty data removes the override.
    void setAnswer(uint32_t command, const Bytes &answerData);
    void setApduAnswer(const Bytes &apdu, const Bytes &response);
    // Full control: called for every complete request frame before the built-in answers; return
    // true when it has answered (through emitFrame/pushFrame) or wants no answer.
    using Handler = std::function<bool(ReaderSimulator &, const Request &)>;
    void setHandler(Handler handler);

    // --- the card --------------------------------------------------------------------------
    // Loads DIR/text.bin (256 bytes) and DIR/photo.bin (1024 bytes), and DIR/fp.bin when it
    // exists. False (with a reason in *error) when a file is missing or has another size.
    bool loadCard(const std::string &dir, std::string *error = nullptr);
    void setCard(const Card &card);
    void removeCard();
    bool hasCard() const;

    // --- host to reader --------------------------------------------------------------------
    // Bytes the host wrote (one OUT transfer, a stream piece or a zero-filled report).
    void hostWrite(const uint8_t *data, size_t size);
    void hostWrite(const Bytes &data) { hostWrite(data.data(), data.size()); }

    // --- reader to host --------------------------------------------------------------------
    // The next report that is due, or false when none is due yet.
    bool takeReport(Report &report);
    // All bytes of the due reports, as a stream (filler after each frame dropped).
    Bytes takeStream();
    // Whether a report is due now; when the next one lies in the future, its time.
    bool reportDue() const;
    bool nextReportTime(Clock::time_point &when) const;
    size_t pendingReports() const;  // due or not
    // Waits at most `timeout` for a due report.
    bool waitForReport(std::chrono::milliseconds timeout) const;
    // Called (from the thread that caused it, without the simulator's lock) whenever reports
    // were queued; the USB harness uses it to complete pending IN transfers.
    void setOutputListener(std::function<void()> listener);

    // Unsolicited output: a frame the reader sends by itself (scan push 09 13 90 ...,
    // card placed 20 11 90), raw bytes in full reports, or one report of exact length.
    void pushFrame(const Bytes &data, int kind = 1, std::chrono::milliseconds delay = {});
    void pushBbFrame(uint8_t command, const Bytes &data, std::chrono::milliseconds delay = {});
    void pushRaw(const Bytes &bytes, std::chrono::milliseconds delay = {});
    void pushReport(const Bytes &bytes, std::chrono::milliseconds delay = {});
    void clearOutput();

    // --- scripting -------------------------------------------------------------------------
    void addFault(const Fault &fault);
    void clearFaults();
    // Every answer is delayed by this much (default 0).
    void setAnswerDelay(std::chrono::milliseconds delay);
    // While off the reader takes bytes but answers nothing (a hung reader).
    void setResponsive(bool on);

    // --- what the reader saw ---------------------------------------------------------------
    std::vector<Request> requests() const;
    std::vector<Bytes> hostWrites() const;   // each hostWrite call's bytes, in order
    size_t discardedBytes() const;           // bytes outside any frame (not zero filler)
    void clearHistory();

    // --- frame helpers (stateless) ---------------------------------------------------------
    static Bytes encodeSam(const Bytes &data, int kind = 1);
    static Bytes encodeBb(uint8_t command, const Bytes &data);
    static uint8_t xorOf(const uint8_t *data, size_t size);

    // For handlers: queue an answer frame (SAM) for the request being handled, subject to the
    // faults and the answer delay.
    void emitFrame(const Bytes &data, int kind = 1);
    void emitBbFrame(uint8_t command, const Bytes &data);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

}  // namespace readersim
