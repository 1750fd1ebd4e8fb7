/*
 * Turns a masked photo record into a stream, the stream into RGB rows, and the rows into a
 * bottom-up buffer or a bitmap file. wltDecode drives the decoding over one DecoderState: the
 * header sizes the planes, the shape step fills the labels and prepares the synthesis plan, the
 * coefficient passes fill the planes, and the plan turns them into samples that are composed into
 * rows. Each step relies on the stream position and fields left by the one before, so the order is
 * fixed and the first status other than Ok ends the decode.
 */
#include "wltdecoder.h"

#include "coefficients.h"
#include "colour.h"
#include "decoderstate.h"
#include "shape.h"
#include "transform.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace photodec {

namespace {

constexpr int kRecordSkipped = 10;
constexpr int kRecordSize = 1024;
constexpr int kStreamHeaderSize = 6;
constexpr int kImageWidth = 102;
constexpr int kImageHeight = 126;

// Writing byte by byte makes the result independent of the host's byte order and of the alignment
// of p. Bits above 15 are dropped, which putLe32 relies on for its low half.
void putLe16(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void putLe32(uint8_t *p, uint32_t v)
{
    putLe16(p, v);
    putLe16(p + 2, v >> 16);
}

DecodeStatus statusOf(ShapeResult r)
{
    switch (r) {
    case ShapeResult::Ok:
        return DecodeStatus::Ok;
    case ShapeResult::BadMarker:
        return DecodeStatus::BadMarker;
    case ShapeResult::TooManyContours:
        return DecodeStatus::TooManyContours;
    case ShapeResult::TooManyCodes:
        return DecodeStatus::TooManyCodes;
    }
    return DecodeStatus::BadMarker;
}

DecodeStatus statusOf(PassResult r)
{
    switch (r) {
    case PassResult::Ok:
        return DecodeStatus::Ok;
    case PassResult::BadMarker:
        return DecodeStatus::BadMarker;
    case PassResult::BadTopBitPlane:
        return DecodeStatus::BadTopBitPlane;
    }
    return DecodeStatus::BadMarker;
}

} // namespace

DecodeStatus readWltHeader(DecoderState &s, int &shapeFlag)
{
    s.stream.skip(2); // "WL"
    s.width = s.stream.readUInt16();
    s.height = s.stream.readUInt16();
    // Bits 0 to 3 are the levels, 4 and 5 the shape flag, 6 and 7 the plane count: 0xC5 means 5
    // levels, no shape and 3 planes.
    const uint8_t flags = s.stream.readByte();
    s.levels = flags & 15;
    shapeFlag = (flags >> 4) & 3;
    s.planeCount = flags >> 6;
    if (s.width < 1 || s.height < 1 || s.width > kMaxDimension || s.height > kMaxDimension)
        return DecodeStatus::BadDimensions;
    if (s.planeCount != 1 && s.planeCount != 3)
        return DecodeStatus::BadPlaneCount;
    if (s.levels > kMaxLevels)
        return DecodeStatus::TooManyLevels;
    const int unit = 1 << s.levels;
    // Rounds up to a multiple of 2^levels, as the label split requires: with 3 levels, 102 becomes
    // (109 >> 3) << 3 = 104. kMaxDimension is a multiple of 128, so padding never exceeds it.
    s.paddedWidth = ((s.width + unit - 1) >> s.levels) << s.levels;
    s.paddedHeight = ((s.height + unit - 1) >> s.levels) << s.levels;
    // Provisional: decodeShapeAndLabels replaces it with the count from the shape segment, or with
    // 0 when there is none.
    s.regionCount = shapeFlag;

    const size_t size = size_t(s.planeSize());
    for (int i = 0; i < s.planeCount; ++i) {
        // Borrowed buffers may still hold an earlier decode's values; assign overwrites them all,
        // where resize would keep them.
        s.planes[i].coefficients.assign(size, 0);
        // Every sample that is read later is written by the inverse transform first.
        s.planes[i].outputPlane.resize(size);
    }
    s.regionLabels.assign(size, 0);
    // The coefficient flags are made by each coefficient pass (markDescendants sizes them).

    return DecodeStatus::Ok;
}

DecodeStatus decodeShapeAndLabels(DecoderState &s, int shapeFlag)
{
    std::vector<uint8_t> mask;
    s.regionCount = 0;
    if (shapeFlag >= 1) {
        ShapeSegment shape;
        const DecodeStatus st = statusOf(decodeShapeSegment(s, shape));
        if (st != DecodeStatus::Ok)
            return st;
        s.regionCount = shape.regionCount;
        mask = buildShapeMask(s.width, s.height, shape.contours, shape.regionCount, shape.region2Rows);
    } else {
        // Only image samples become inside; the padding keeps the label 0 set by readWltHeader.
        mask.assign(size_t(s.width) * size_t(s.height), 1);
    }
    if (s.regionCount == 0)
        s.gradientFlag = 0;
    // Copied row by row because the mask is packed at width while the labels use the padded
    // stride.
    for (int i = 0; i < s.height; ++i)
        std::copy_n(mask.data() + size_t(i) * size_t(s.width), size_t(s.width),
                    s.regionLabels.data() + size_t(i) * size_t(s.paddedWidth));
    // The split works in place, so it gets a copy; regionLabels keeps the unsplit labels.
    s.bandLabels = s.regionLabels;
    if (s.regionCount <= 1) {
        s.plan.prepareSplitting(s.bandLabels.data(), s.paddedHeight, s.paddedWidth, s.levels);
    } else {
        // Label 2 also counts as inside for the plan, but the band labels must keep the two
        // regions apart, so each needs its own split.
        splitLabels(s.bandLabels.data(), s.paddedHeight, s.paddedWidth, s.levels);
        s.plan.prepare(s.regionLabels.data(), s.paddedHeight, s.paddedWidth, s.levels);
    }
    return DecodeStatus::Ok;
}

const char *decodeStatusText(DecodeStatus status)
{
    switch (status) {
    case DecodeStatus::Ok:
        return "ok";
    case DecodeStatus::BadMarker:
        return "coded segment without its 0x6F marker";
    case DecodeStatus::BadDimensions:
        return "image size out of range";
    case DecodeStatus::BadPlaneCount:
        return "plane count other than 1 or 3";
    case DecodeStatus::TooManyLevels:
        return "too many wavelet levels";
    case DecodeStatus::BadTopBitPlane:
        return "top bit plane above 30";
    case DecodeStatus::TooManyContours:
        return "more than 20 contours";
    case DecodeStatus::TooManyCodes:
        return "contour of more than 2000 chain codes";
    }
    return "unknown";
}

DecodeStatus wltDecode(const uint8_t *stream, size_t size, DecodedImage &image, DecoderState *buffers)
{
    image.width = 0;
    image.height = 0;
    image.rows.clear();
    DecoderState s(PhotoStream(stream, int64_t(size)));
    // Borrow the buffers of earlier decodes, and give them back however this one ends.
    struct Lender {
        DecoderState &state;
        DecoderState *buffers;
        // The lender is declared after s and so destroyed before it, on each return and also when
        // an allocation throws.
        ~Lender()
        {
            if (buffers)
                buffers->swapBuffers(state);
        }
    } lender{s, buffers};
    // Comes before readWltHeader so that its assign and resize calls find the borrowed memory in
    // s.
    if (buffers)
        s.swapBuffers(*buffers);

    int shapeFlag = 0;
    DecodeStatus st = readWltHeader(s, shapeFlag);
    if (st == DecodeStatus::Ok)
        st = decodeShapeAndLabels(s, shapeFlag);
    if (st == DecodeStatus::Ok)
        st = statusOf(decodeCoefficientPass(s, 1));
    if (st == DecodeStatus::Ok && s.regionCount == 2)
        st = statusOf(decodeCoefficientPass(s, 2));
    if (st != DecodeStatus::Ok)
        return st;

    // The planes share the plan and transformScratch, so they are transformed one after another.
    for (int i = 0; i < s.planeCount; ++i) {
        Plane &p = s.planes[i];
        // The synthesis leaves 0 wherever the region labels are 0: those samples lie in no run
        // of the finest level's rows.
        s.plan.apply(p.coefficients.data(), s.width, s.height, p.outputPlane.data(), s.transformScratch);
    }

    image.rows.reserve(size_t(s.width) * 3 * size_t(s.height));
    if (s.planeCount == 3)
        composeWltImage(s, image.rows);
    else
        composeGreyImage(s, image.rows);
    // Set last, so the image has a size only once its rows are complete.
    image.width = s.width;
    image.height = s.height;
    return DecodeStatus::Ok;
}

void buildPhotoStream(const uint8_t *record, uint8_t mask, uint8_t *stream)
{
    stream[0] = 'W';
    stream[1] = 'L';
    putLe16(stream + 2, kImageWidth);
    putLe16(stream + 4, kImageHeight);
    // Record byte k lands at stream[k - 4]: byte 10 becomes the flags byte at offset 6, byte 1023
    // the last one at 1019.
    for (int k = kRecordSkipped; k < kRecordSize; ++k)
        stream[kStreamHeaderSize + k - kRecordSkipped] = uint8_t(record[k] ^ mask);
}

bool recordMask(const uint8_t *record, uint8_t *mask)
{
    // Equality alone does not prove a genuine record: one filled with a single value passes, but
    // unmasks to zeros, and wltDecode then refuses its plane count of 0.
    if (record[13] != record[14])
        return false;
    *mask = record[13];
    return true;
}

void copyBottomUp(const DecodedImage &image, uint8_t *dst)
{
    const size_t stride = size_t(image.width) * 3;
    for (int r = 0; r < image.height; ++r)
        std::memcpy(dst + size_t(r) * stride, image.rows.data() + size_t(image.height - 1 - r) * stride,
                    stride);
}

std::vector<uint8_t> bitmapFile(const DecodedImage &image)
{
    // Rounds the row's bits up to whole 32-bit units, in bytes: 102 pixels give 2479 >> 3 = 309,
    // then 308.
    const size_t rowSize = size_t(((image.width * 24 + 31) >> 3) & ~3);
    const size_t headerSize = 54;
    // The zero fill also supplies the row padding and the header fields not set below, among them
    // compression 0, meaning uncompressed.
    std::vector<uint8_t> file(headerSize + rowSize * size_t(image.height), 0);
    uint8_t *h = file.data();
    h[0] = 'B';
    h[1] = 'M';
    putLe32(h + 2, uint32_t(file.size()));
    putLe32(h + 10, uint32_t(headerSize));
    putLe32(h + 14, 40);
    putLe32(h + 18, uint32_t(image.width));
    // A positive height declares the rows bottom-up, so the loop below starts with the last image
    // row.
    putLe32(h + 22, uint32_t(image.height));
    putLe16(h + 26, 1);
    putLe16(h + 28, 24);
    const size_t stride = size_t(image.width) * 3;
    uint8_t *out = h + headerSize;
    for (int r = image.height - 1; r >= 0; --r, out += rowSize) {
        const uint8_t *src = image.rows.data() + size_t(r) * stride;
        for (int j = 0; j < image.width; ++j) {
            out[3 * j] = src[3 * j + 2];
            out[3 * j + 1] = src[3 * j + 1];
            out[3 * j + 2] = src[3 * j];
        }
    }
    return file;
}

bool writeBmpFile(const char *fileName, const DecodedImage &image)
{
    const std::vector<uint8_t> file = bitmapFile(image);
    std::FILE *f = std::fopen(fileName, "wb");
    if (!f)
        return false;
    const bool written = std::fwrite(file.data(), 1, file.size(), f) == file.size();
    // Buffered bytes may reach the disk only here, so a full disk can show up as late as this.
    // Closing before the results are combined releases the file even after a short write.
    const bool closed = std::fclose(f) == 0;
    return written && closed;
}

} // namespace photodec
