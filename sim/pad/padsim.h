#pragma once

// A simulated signature pad of the inkpad family: bytes in, bytes out, behind the hidraw
// testbed (sim/hid). One node carries every collection of the pad:
//
//   collection            usage page:usage  reports (id: data bytes)
//   points                0x0D:1 (plain) or 0xFF00:1   input 0x01 (plain 0x02): inputLength-1;
//                                                  feature 0x02: featureLength-1
//   A acknowledgements    0:0                      input and output 0x86: 1
//   B commands            0:1                      output 0x84: 3
//   C data                0:2                      input and output 0x99: chunk
//   D (unused)            0:3                      input 0x9A: 1
//   (A to D only on enciphering pads)
//
// Feature commands (report 2, command, argument; the reply is fetched with get-feature):
//   0x83 t  set cipher type      -> 'S' 'V'           0x86 get cipher type -> type, 'V' (enciphering
//   0x01 a  max x (a=0) or y     -> value LE            pads only; others answer 0, 0)
//   0x08    max pressure         -> value LE          0x10 m  mouse mode  -> m
//
// Secure channel (enciphering pads), host writes on B and C, pad answers on A and C:
//   84 05 00 01        get info       -> C: 99 + chunk bytes
//   84 84 00 80        certificate    -> A: 86 01; then each 99+chunk on C -> A: 86 01, or 86 8F
//                                        once 256 bytes form a valid certificate (86 FE if not)
//   84 85 00 81        key block      -> A: 86 01, C: first chunk; host A: xx 91 -> next chunk,
//                                        xx 9F -> done: the pad starts sending points
//
// Points: queued with queuePoint()/loadStroke(); they are sent once the pad streams (plain and
// unenciphered pads from their first read, enciphering pads after the key block), each at its
// due time, in the layout of the model; enciphering pads pack up to four points per report.
//
// Pen pads, the other maker's four kinds (models pen1 to pen4 on ff01:000N, pen3a on 2f52:a62f):
//   collection            usage page:usage  reports (id: data bytes)
//   mouse (ff01 only)     0x01:2           input 0x01: 7
//   pen                   0xFF00:1         input 0x03 (kind 1), 0x02 (kind 2) or 0x07 (kinds 3,
//                                          4): 15 (kinds 1, 2) or 7; output 0x03: 15
//   pen3a is interface 0 of a two-interface USB device and has the pen collection alone.
//   Point layouts (R0 the id): kind 1 sends two reports a point, 08 .. R10=0 with S1 (0x11 pen
//   down, else 0x10), x, y, pressure LE in R2..R9, then the same with R10=1; kind 2 x, y
//   big-endian in R2..R5, pressure bits 10-3 in R6, 2-1 in R7's top bits, 0 in R1; kind 3
//   seven-bit packed; kind 4 x, y, pressure LE in R2..R7; kinds 3 and 4 send R1 0xC1 with the
//   pen down, else 0x80.
//   Kind 1 answers the host's 16-byte requests (03 BF ...): A0 01 identity (VID, PID, a kept
//   value, max x, max y), A0 02 max pressure and serial bytes 0-7, A0 03 serial bytes 8-17,
//   A2 01 F1 the string's length + 1, A2 i F2 its chunk i, A2 02 F1 the end, anything else
//   an acknowledgement 90 F0 01; the refusal (E1 x 6) is only recorded. The answers keep their
//   order; a model may send them late (answerDelay) or leave one chunk request unanswered.
//   Kinds 3 and 4 have the USB strings 3 (serial) and 100 (max x, max y, 0, max pressure as
//   16-bit units).
//
// Thread-safe: every call takes the simulator's lock.

#include "hidtestbed.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace padsim {

using Bytes = hidsim::Bytes;
using Clock = std::chrono::steady_clock;

enum class PadKind { Plain, Unenciphered, Enciphering, Pen1, Pen2, Pen3, Pen4 };

struct PadModel {
    std::string name;
    uint16_t vendorId = 0, productId = 0;
    PadKind kind = PadKind::Unenciphered;
    int inputLength = 34;    // the point collection's report length, id included
    int featureLength = 8;   // 5 gives 32-bit limits
    int maxX = 10000, maxY = 6000, maxPressure = 1023;
    int cipher = 1;          // enciphering pads: 1 SM4, 2 AES-256
    int chunk = 32;          // enciphering pads: data bytes per report on C
    bool answersCipherQuery = false;  // 0x86 answered with 'V'
    // pen pads
    int usbInterface = 0, usbInterfaces = 1;
    bool answers = true;              // kind 1: answers the requests
    uint16_t identityVid = 0x2F52, identityPid = 0x0161;  // kind 1's identity answer
    std::string serial;               // kind 1: the 18 serial bytes of the A0 answers
    std::string padString;            // kind 1: the string of the A2 requests
    int announcedLength = -1;         // kind 1: announced in place of the string's length + 1
    std::chrono::milliseconds answerDelay{0};  // kind 1: each answer is sent this long after its request
    int unansweredChunk = -1;         // kind 1: the first request for this chunk goes unanswered
    std::u16string usbSerial;         // kinds 3, 4: USB string 3
    std::u16string usbLimits;         // kinds 3, 4: USB string 100
};

// The catalogue: "plain", "ink10", "ink14", "ink34", "sm4", "aes", "pen1", "pen2", "pen3",
// "pen3a", "pen4".
bool findModel(const std::string &name, PadModel &model);
std::vector<std::string> modelNames();

// The pad side of a deployment's keys (written by generateKeys, padkeys.h).
struct PadKeys {
    Bytes modulus, exponent;  // second RSA key, the pad's half, least significant byte first
    Bytes sm2Public;          // 65 bytes
    Bytes userId, message;    // 16 bytes each
    Bytes tag;                // 10 bytes
    Bytes keyBlock;           // 256 bytes: AES key, AES IV, SM4 key, SM4 IV, filler
    bool load(const std::string &file, std::string *error = nullptr);
};

struct Point {
    int x = 0, y = 0, pressure = 0;
};

// Faults of the secure channel.
enum class ChannelFault {
    None,
    EarlyCertified,   // 0x8F after the first certificate chunk
    NeverCertified,   // every chunk answered 0x01
    DataError,        // 0xFE after the first chunk
    BadStartAck,      // the certificate start answered 0x02
    BadKeyStartAck,   // the key-block start answered 0x02
    Stall,            // after stallAfter writes on B or C the pad stops answering
};

class PadSimulator : public hidsim::HidDevice {
public:
    explicit PadSimulator(PadModel model);

    const PadModel &model() const { return model_; }
    void setKeys(const PadKeys &keys);
    void setChannelFault(ChannelFault fault, int stallAfter = 0);

    // Points and stroke faults. A stroke file holds one command a line: "X Y PRESSURE" queues a
    // point, "delay MS" spaces the next one, "garble" corrupts the next report, "drop" drops
    // it, "count N" and "nibble N" set the next enciphered report's point count and cipher
    // nibble, "stall" stops the points, "unplug" unplugs the pad when its turn comes; "#" starts
    // a comment.
    void queuePoint(Point p, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    bool loadStroke(const std::string &file, std::string *error = nullptr);
    bool applyStrokeLine(const std::string &line, std::string *error = nullptr);
    // A raw input report (hidraw form) sent as soon as the pad streams.
    void queueRaw(Bytes report);

    // Observations.
    std::vector<Bytes> featureRequests() const;
    std::vector<int> hostAcks() const;  // codes the host wrote on A
    std::vector<Bytes> outputReports() const;  // pen pads: the reports the host wrote
    int refusals() const;                      // pen pads: refusal reports received
    bool certified() const;
    int channelWrites() const;  // reports the host wrote on B and C
    bool streaming() const;
    int pointsSent() const;
    Clock::time_point lastPointSent() const;

    // hidsim::HidDevice
    Bytes descriptor() const override;
    bool nextInput(Bytes &report) override;
    void output(const uint8_t *data, size_t size) override;
    bool setFeature(const uint8_t *data, size_t size) override;
    int getFeature(uint8_t *data, size_t size) override;
    bool unplugged() const override;
    void replugged() override;
    int usbInterfaceNumber() const override { return model_.usbInterface; }
    int usbInterfaces() const override { return model_.usbInterfaces; }
    bool usbString(int index, std::u16string &text) const override;
    // Unplugs the pad from the inside: its node fails from now on (HidTestbed::replug revives it).
    void unplug();

    // The report the model sends for these points (at most four; enciphering pads encipher).
    Bytes encodeReport(const std::vector<Point> &points, int count, int nibble) const;

private:
    struct Item {
        enum Kind { PointItem, Raw, Garble, Drop, Count, Nibble, Stall, Unplug } kind = PointItem;
        Point point;
        Bytes raw;
        int value = 0;
        std::chrono::milliseconds delay{0};
    };
    void ack(uint8_t code);
    void sendChunk();
    bool checkCertificate() const;
    bool takeItems(Bytes &report);
    bool isPen() const;
    void penOutput(const uint8_t *data, size_t size);
    void penAnswer(std::initializer_list<uint8_t> head, const uint8_t *tail = nullptr, size_t tailSize = 0);

    mutable std::mutex mutex_;
    PadModel model_;
    PadKeys keys_;
    bool haveKeys_ = false;
    ChannelFault fault_ = ChannelFault::None;
    int stallAfter_ = 0;
    int channelWrites_ = 0;
    Bytes featureReply_;
    std::vector<Bytes> featureRequests_;
    std::deque<Bytes> answers_;  // channel answers, sent before anything else
    std::deque<std::pair<Clock::time_point, Bytes>> penAnswers_;  // kind 1's answers, each from its time
    bool chunkDropped_ = false;
    Bytes cert_;
    bool receivingCert_ = false;
    bool certified_ = false;
    size_t keySent_ = 0;
    bool sendingKey_ = false;
    bool ready_ = false;      // points may flow
    bool streaming_ = false;  // the first read after ready has come
    Clock::time_point nextDue_;
    std::deque<Item> items_;
    std::chrono::milliseconds pendingDelay_{0};  // a stroke file's "delay", for the next item
    std::vector<int> hostAcks_;
    std::vector<Bytes> outputs_;
    int refusals_ = 0;
    bool stalled_ = false, unplugged_ = false;
    int pointsSent_ = 0;
    Clock::time_point lastPointSent_{};
};

}  // namespace padsim
