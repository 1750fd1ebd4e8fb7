#pragma once

// inkpad's reading thread (DataThread) and the decoding of its input reports into pen samples.
//
// RegisterTouchInfoCallBack starts one thread; it opens the selected pad (or takes the handle
// OpenDevice opened), sets up the secure channel on enciphering pads, and reads reports until
// UnregisterTouchInfoCallBack sets the stop flag and fires the cancel token, which wakes a read
// at once. The thread decides to call the host under the same mutex that the stop flag is set
// under, so the unregistration returns only when no callback runs or will run: it waits for a
// callback in progress, then for the thread up to 30 s and joins it. Past that the thread runs
// only library code; it is left to end on its own (it closes its copy of the handle), and the
// library pins itself so that an unloading cannot unmap that code. Unloading the library or
// ending the process with a registration in place stops the thread the same way, and waits for a
// thread that does not end rather than return into an unloading. A second registration while a
// thread runs is refused with 3. The flags are atomic; the thread works on a copy of the selected
// pad.

#include "inkchannel.h"
#include "inkdevice.h"
#include "pads/signpad.h"

#include <cstddef>
#include <cstdint>

namespace inkpad {

// Report layouts (B0 the report id; P0 = B1 onward):
// - plain pads: x = B2·256 + B3, y = B4·256 + B5, pressure = (B6·256 + B7) >> 5, 0 for 00 20;
// - 34: x = P0 + P1·256 + (P7 >> 4)·65536, y = P2 + P3·256 + (P7 & 15)·65536, status P4,
//   pressure P5 + P6·256; 10: x = P0 + P1·256, y = P2 + P3·256, status P4, pressure P5 + P6·256;
//   14: x = P0 + P1·256 + P2·65536 + P3·1048576, y from P4..P7 alike, status P8, pressure P9, P10;
//   pressure only when the status's low three bits are all set;
// - enciphering pads: 34-byte reports, B1 = cipher << 4 | point count, B2..B33 the enciphered
//   payload of up to four 8-byte points in the 34 layout.
class PointDecoder {
public:
    PointDecoder(const PadSelection &pad, const ChannelKeys &keys) : pad_(pad), keys_(keys) {}
    ~PointDecoder();  // wipes its copy of the keys
    PointDecoder(const PointDecoder &) = delete;
    PointDecoder &operator=(const PointDecoder &) = delete;
    // Samples of one report (at most four); 0 for a report that gives none. A point count
    // outside 1..4 marks a corrupt report and an unknown report length a pad without a layout:
    // each gives nothing and one log line per decoder; an unknown cipher drops the report.
    int decode(const uint8_t *report, size_t length, TouchInfo out[4]);

    static void decodePlain(const uint8_t *report, TouchInfo &t);
    // False (only state set) for a report length without a layout.
    static bool decodePoint(const uint8_t *p, int reportLength, TouchInfo &t);
    // Deciphers report bytes 2..33 into payload (32 bytes); -1 for an unknown cipher nibble.
    static int DecryptPacket(const uint8_t *report, uint8_t *payload, const ChannelKeys &keys);

private:
    PadSelection pad_;
    ChannelKeys keys_;
    TouchInfo current_{};
    bool warned_ = false;
    bool countWarned_ = false;
};

int RegisterTouchInfoCallBack(TouchInfoCallBack callback);
int UnregisterTouchInfoCallBack();

}  // namespace inkpad
