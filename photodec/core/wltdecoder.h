#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace photodec {

// Limits beyond which a stream is refused: no record of the system comes near them, and they keep
// the memory and time of one decode bounded for any input. Seven levels take the 102 x 126 image
// down to a single low-band sample (a 128 x 128 padded plane).
constexpr int kMaxLevels = 7;
constexpr int kMaxDimension = 512;

enum class DecodeStatus {
    Ok,
    BadMarker,       // a coded segment does not start with 0x6F
    BadDimensions,   // width or height 0 or above kMaxDimension
    BadPlaneCount,   // plane count other than 1 or 3
    TooManyLevels,   // more than kMaxLevels wavelet levels
    BadTopBitPlane,  // a plane's top bit plane above 30
    TooManyContours, // more than 20 contours
    TooManyCodes,    // a contour of more than 2000 chain codes
};

const char *decodeStatusText(DecodeStatus status);

struct DecoderState;

// Reads the stream header (offsets 0 to 6) into the state and allocates its planes (zero-filled);
// shapeFlag receives S of the flags byte. The stream is left at the first segment.
DecodeStatus readWltHeader(DecoderState &state, int &shapeFlag);

// Shape, region labels and band labels (the driver's steps 3 and 4). With one region the band
// labels are the split of the inside, and the plan of the inverse transform is prepared while they
// are split.
DecodeStatus decodeShapeAndLabels(DecoderState &state, int shapeFlag);

struct DecodedImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rows; // height rows of 3 x width bytes (R, G, B), top row first
};

// Decodes a photo stream ("WL", width, height, flags byte, segments). On any status but Ok the
// image is left empty. `buffers`, when given, lends its memory to the decode and gets it back
// afterwards (the decode's values never pass from one decode to the next): a caller that keeps
// one per thread avoids allocating and faulting in fresh memory for every decode.
DecodeStatus wltDecode(const uint8_t *stream, size_t size, DecodedImage &image,
                       DecoderState *buffers = nullptr);

// The photo stream of a 1024-byte record: the fixed header "WL", 102, 126 in front of record bytes
// 10 to 1023, each XOR mask. `stream` receives 1020 bytes.
void buildPhotoStream(const uint8_t *record, uint8_t mask, uint8_t *stream);

// The mask a record was made with. Record bytes 13 and 14 carry the two high bytes of the first
// segment's 32-bit length field, which no segment of a 1014-byte record can need, so they are zero
// before masking and both equal the mask in the record. False when they differ: no genuine record.
bool recordMask(const uint8_t *record, uint8_t *mask);

// The image as `unpack` delivers it: the bottom row first, R, G, B, no padding (height x 3 x width
// bytes at dst).
void copyBottomUp(const DecodedImage &image, uint8_t *dst);

// The 24-bit bitmap file of the image: 54-byte header, rows bottom-up in B, G, R with each row
// padded to a multiple of four bytes with zeros.
std::vector<uint8_t> bitmapFile(const DecodedImage &image);

// Writes bitmapFile(image) to fileName (created or truncated); false when it could not be written.
bool writeBmpFile(const char *fileName, const DecodedImage &image);

} // namespace photodec
