#pragma once

#include "decoderstate.h"
#include "qmdecoder.h"

namespace photodec {

// Byte budgets of the three plane parts of a coefficient pass whose length field is M. They add up
// to M + 26; computed in 64 bits so that no length field overflows them.
struct PassBudgets {
    int64_t plane[3];
};
PassBudgets passBudgets(int32_t m);

// Highest top bit plane a plane part may name: 2^30 is the largest power of two a signed 32-bit
// coefficient holds.
constexpr int kMaxTopBitPlane = 30;

// A decoder over the next `length` bytes of the photo stream, which it then moves past. A length
// of 0 or less copies nothing, and the decoder sees the first byte the last copy left behind.
QmDecoder openSegment(DecoderState &state, int64_t length);

enum class PassResult { Ok, BadMarker, BadTopBitPlane };

// Reads one coefficient pass from the stream and decodes region `pass` (1 or 2) of every plane.
PassResult decodeCoefficientPass(DecoderState &state, int pass);

} // namespace photodec
