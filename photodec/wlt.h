#pragma once

// photodec: the portrait decoder library (libwlt.so).
//
// A card's photo record is 1024 bytes. Bytes 0 to 9 are not read. Bytes 10 to 1023 carry the
// coded portrait, every byte combined by XOR with the record mask. The decoder puts the six header
// bytes "WL", width 102 and height 126 (16-bit little-endian each) in front of the unmasked
// bytes and decodes that 1020-byte photo stream.
//
// unpack(src, dst, flag)
//   src   the 1024-byte photo record
//   dst   caller-owned buffer of at least kOutputSize bytes: 126 rows of 306 bytes, the image's
//         bottom row first, three bytes red, green, blue a pixel, no padding
//   flag  kFlagWriteBitmap (1) also writes the 24-bit bitmap "zp.bmp" (kBitmapSize bytes) into
//         the working directory; any other value (callers pass kFlagNoFile, 604) writes no file
//   result 1 (kResultOk) when the portrait has been decoded into dst. Any other result is a
//         failed decoding and dst keeps the bytes it held before the call: 0 the record is not
//         decodable (a coded segment without its 0x6F marker, a plane count other than 1 or 3,
//         more than 7 wavelet levels, a top bit plane above 30, more than 20 contours or a contour
//         of more than 2000 chain codes), -1 a null pointer, -2 "zp.bmp" could not be written,
//         -3 the decoder ran out of memory.
//
// The function is reentrant and thread-safe; every call decodes in its own state, so one record
// always gives the same output whatever was decoded before. Each calling thread keeps the working
// memory of its last decode (about 0.85 MB at most) for its next one, and keeps it until the
// thread exits: a program that calls unpack from many short-lived threads frees it as they end,
// one that calls it from a long-lived pool holds it for each thread of the pool. It never throws.
// A grey record (one plane) is delivered with red = green = blue.
//
// The record mask
//   One byte, the same for every byte of a record: the one with which the issuing side masked
//   the photo records. It is read off each record's own fixed structure: record bytes 13 and 14
//   are the two high bytes of the first segment's 32-bit length field, which are zero before
//   masking (no segment reaches 65536 bytes in a 1024-byte record), so in every genuine record
//   bytes 13 and 14 both equal the mask. A record where they differ is refused, and so is one
//   whose first coded segment does not start with 0x6F after unmasking. kRecordMask is the mask
//   of the records this project makes for its own tests and fixtures (0x5A); a card issuer's
//   value, read off a genuine record as above, decodes the same way.

#if defined(__GNUC__)
#define WLT_EXPORT __attribute__((visibility("default")))
#else
#define WLT_EXPORT
#endif

extern "C" WLT_EXPORT int unpack(const char *src, char *dst, int flag);

namespace wlt {

constexpr int kRecordSize = 1024;     // bytes of a photo record
constexpr int kRecordSkipped = 10;    // leading record bytes that are not read
constexpr int kStreamSize = 1020;     // 6 header bytes + the 1014 unmasked record bytes
constexpr int kImageWidth = 102;
constexpr int kImageHeight = 126;
constexpr int kOutputRowSize = kImageWidth * 3;              // 306
constexpr int kOutputSize = kOutputRowSize * kImageHeight;   // 38556
constexpr int kBitmapHeaderSize = 54;
constexpr int kBitmapRowSize = 308;                          // 306 bytes + 2 pad bytes
constexpr int kBitmapSize = kBitmapHeaderSize + kBitmapRowSize * kImageHeight; // 38862
constexpr unsigned char kRecordMask = 0x5A;
constexpr unsigned char kSegmentMarker = 0x6F; // first byte of every coded segment
constexpr int kFlagWriteBitmap = 1;
constexpr int kFlagNoFile = 604;
constexpr int kResultOk = 1;
constexpr int kResultUndecodable = 0;
constexpr int kResultBadArgument = -1;
constexpr int kResultFileError = -2;
constexpr int kResultInternalError = -3;
constexpr const char *kBitmapFileName = "zp.bmp";

static_assert(kOutputSize == 38556, "output size");
static_assert(kBitmapSize == 38862, "bitmap size");
static_assert(kStreamSize == 6 + kRecordSize - kRecordSkipped, "stream size");

} // namespace wlt
