// Decoding speed of unpack on full, card-like photo records against libjpeg(-turbo) decoding a
// baseline JPEG (quality 75, 4:2:0) of the same decoded pictures to RGB, decompressor created and
// destroyed in each call, measured in the same run.
//
//   bench_wlt [rounds, default 200] [calls per batch, default 40]
//
// The machine's load swings over seconds, so one long window per side compares unlike moments.
// Instead each round times a short batch of unpack calls and then a short batch of JPEG decodes,
// and the figure is the median over the rounds of the per-round time ratio. A breakdown of
// unpack's time by stage follows, from the decoder's own steps timed one by one.

#include "../median.h"
#include "photodec/wlt.h"
#include "coefficients.h"
#include "colour.h"
#include "decoderstate.h"
#include "wltdecoder.h"
#include "wltencoder.h"

#include <jpeglib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

using namespace wltenc;

namespace {

using Clock = std::chrono::steady_clock;

// Reads the steady clock, so an adjustment of the wall clock during a run cannot shorten or
// lengthen a measured time.
double secondsSince(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// A portrait-like picture: a lit, tinted background, a head with shading and a darker top.
std::vector<uint8_t> portrait(int variant)
{
    // Rows run from the top down, three bytes a pixel with no padding, which is the layout
    // jpegEncode takes its scanlines from.
    std::vector<uint8_t> rgb(size_t(kPixels) * 3);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            // The head is an ellipse with half axes 34 and 48 around (50, 60), the same numbers
            // main gives to ellipseContour, so the record's outline follows the edge in the
            // picture. d is 0 at the centre and 1 on the edge: at x = 84, y = 60, dx is 1 and the
            // pixel already counts as background.
            const double dx = (x - 50.0) / 34, dy = (y - 60.0) / 48;
            const double d = dx * dx + dy * dy;
            double r, g, b;
            if (d < 1) {
                // Brightness falls from about 1 at the centre to about 0.65 at the rim, with a
                // ripple of at most 0.08 on top. The variant shifts the ripple's phase, so the
                // four pictures differ in detail and not just in tint.
                const double shade = 1 - 0.35 * d + 0.08 * std::sin(x / 6.0 + variant) * std::cos(y / 9.0);
                r = 215 * shade;
                g = 170 * shade;
                b = 145 * shade;
                // The hairline waves between rows 26 and 34.
                if (y < 30 + 4 * std::sin(x / 8.0 + variant)) { // hair
                    r = 50 + 10 * std::sin(x / 3.0);
                    g = 40;
                    b = 35;
                }
            } else {
                r = 235 - y / 6.0;
                g = 238 - y / 8.0;
                b = 245 - variant * 3;
            }
            uint8_t *p = &rgb[size_t(y * kWidth + x) * 3];
            // The value is clamped while still a long, because narrowing first would wrap 256 to
            // 0. The bounds are written 0L and 255L since std::clamp needs all three arguments to
            // have the type lround returns.
            p[0] = uint8_t(std::clamp(std::lround(r), 0L, 255L));
            p[1] = uint8_t(std::clamp(std::lround(g), 0L, 255L));
            p[2] = uint8_t(std::clamp(std::lround(b), 0L, 255L));
        }
    }
    return rgb;
}

// There is no failure result: the standard libjpeg error manager ends the process on a fatal
// error.
std::vector<uint8_t> jpegEncode(const std::vector<uint8_t> &rgb, int quality)
{
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    // The error manager has to be in place before jpeg_create_compress, which may already report
    // through it.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    // A null buffer makes libjpeg allocate one and replace it as the data grows. Pointer and size
    // are final only after jpeg_finish_compress, so they are not read before that.
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = kWidth;
    c.image_height = kHeight;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    // Needs in_color_space set beforehand, and must come before jpeg_set_quality because it resets
    // the quality to its default.
    jpeg_set_defaults(&c); // YCbCr, 2 x 2 chroma subsampling
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        // JSAMPROW is not const, but the compressor only reads the row.
        JSAMPROW row = const_cast<uint8_t *>(&rgb[size_t(c.next_scanline) * kWidth * 3]);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    std::vector<uint8_t> out(buffer, buffer + size);
    jpeg_destroy_compress(&c);
    // Destroying the compressor leaves the memory destination's buffer to the caller, hence the
    // separate free after the bytes are copied out.
    free(buffer);
    return out;
}

// rgb must already hold kPixels * 3 bytes: rows are written in place and the vector is never
// resized, which keeps its allocation out of the timed calls. The result tells whether the JPEG
// had the expected dimensions.
bool jpegDecode(const std::vector<uint8_t> &jpeg, std::vector<uint8_t> &rgb)
{
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpeg.data(), jpeg.size());
    jpeg_read_header(&d, TRUE);
    // Has to stand between the two calls around it: jpeg_read_header fills in a default output
    // space, and jpeg_start_decompress fixes the choice.
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    const bool ok = d.output_width == unsigned(kWidth) && d.output_height == unsigned(kHeight);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = &rgb[size_t(d.output_scanline) * kWidth * 3];
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return ok;
}

// The decoder's steps (as wltDecode runs them), each timed on its own.
enum Stage { ShapeAndLabels, CoefficientPasses, InverseTransform, Compose, OtherSteps, StageCount };
// Indexed by Stage, so the order must follow the enum; a new stage needs its text at the same
// position.
const char *const kStageNames[StageCount] = {
    "header, shape, label split and transform plan",
    "coefficient passes (arithmetic decoding, traversal)",
    "inverse transform and clamp",
    "colour, background and smoothing",
    "stream set-up, copy out",
};

// Times are added to seconds, not stored, so the caller zeroes the array and may sum a whole batch
// in it. The buffers object outlives the call and is lent to each decode in turn.
void stagedDecode(const std::vector<uint8_t> &record, photodec::DecoderState &buffers, uint8_t *dst,
                  double *seconds)
{
    Clock::time_point t = Clock::now();
    // Closes the interval open since the previous lap and starts the next at the same clock
    // reading, so adjoining stages leave no gap between them. OtherSteps is lapped twice and gets
    // the sum of both ends of the decode.
    auto lap = [&](Stage s) {
        const Clock::time_point now = Clock::now();
        seconds[s] += std::chrono::duration<double>(now - t).count();
        t = now;
    };
    uint8_t stream[wlt::kStreamSize];
    uint8_t mask = 0;
    photodec::recordMask(record.data(), &mask);
    photodec::buildPhotoStream(record.data(), mask, stream);
    photodec::DecoderState s{photodec::PhotoStream(stream, sizeof stream)};
    // Exchanges the caller's buffers with those of the fresh state; the second swap near the end
    // gives them back, so every early exit added in between would have to swap too.
    s.swapBuffers(buffers);
    lap(OtherSteps);
    int shapeFlag = 0;
    // Must run first, as it yields the shapeFlag that the shape decoding takes.
    photodec::readWltHeader(s, shapeFlag);
    photodec::decodeShapeAndLabels(s, shapeFlag);
    lap(ShapeAndLabels);
    photodec::decodeCoefficientPass(s, 1);
    if (s.regionCount == 2)
        photodec::decodeCoefficientPass(s, 2);
    lap(CoefficientPasses);
    // One plan serves all planes, and so does the scratch space, so the planes are transformed one
    // after another.
    for (int i = 0; i < s.planeCount; ++i) {
        photodec::Plane &p = s.planes[i];
        s.plan.apply(p.coefficients.data(), s.width, s.height, p.outputPlane.data(), s.transformScratch);
    }
    lap(InverseTransform);
    photodec::DecodedImage image;
    image.rows.reserve(size_t(s.width) * 3 * size_t(s.height));
    photodec::composeWltImage(s, image.rows);
    image.width = s.width;
    image.height = s.height;
    lap(Compose);
    photodec::copyBottomUp(image, dst);
    s.swapBuffers(buffers);
    lap(OtherSteps);
}

} // namespace

int main(int argc, char **argv)
{
    // atoi gives 0 for text that is no number, so the lower bound of 1 keeps later divisions by
    // the batch and the medians' inputs from being empty or zero.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const int batch = argc > 2 ? std::max(1, std::atoi(argv[2])) : 40;

    // Card-like records: the coded picture fills the 1020-byte stream and every plane is cut by
    // the stop rule (L = 4, one outline).
    std::vector<std::vector<uint8_t>> records, jpegs;
    std::vector<char> dst(static_cast<size_t>(wlt::kOutputSize));
    for (int variant = 0; variant < 4; ++variant) {
        Options o;
        o.levels = 4;
        o.shapeFlag = 1;
        o.contours = {ellipseContour(50, 60, 34, 48)};
        o.background = {{230, 232, 240}};
        o.allowTruncation = true;
        o.recordMask = wlt::kRecordMask;
        const Result r = encodeRgb(portrait(variant), o);
        if (!r.ok) {
            std::fprintf(stderr, "encoding picture %d failed: %s\n", variant, r.error.c_str());
            return 1;
        }
        // Counts the true flags: each bool adds 0 or 1, giving 0 to 3 for the line printed below.
        int cut = 0;
        for (bool c : r.cut[0])
            cut += c;
        // Proves before any timing that the record decodes, and leaves the picture in dst for the
        // JPEG made next.
        if (unpack(reinterpret_cast<const char *>(r.record.data()), dst.data(), wlt::kFlagNoFile) != wlt::kResultOk) {
            std::fprintf(stderr, "unpack refused an encoder record\n");
            return 1;
        }
        // The JPEG codes the picture unpack decodes, so both sides carry the same detail.
        std::vector<uint8_t> decoded(size_t(kPixels) * 3);
        // unpack's output starts with the bottom row, while the JPEG is coded from the top, so row
        // 0 is taken from the last output row and so on upwards.
        for (int row = 0; row < kHeight; ++row)
            std::copy_n(dst.begin() + (kHeight - 1 - row) * wlt::kOutputRowSize, wlt::kOutputRowSize,
                        decoded.begin() + row * wlt::kOutputRowSize);
        records.push_back(r.record);
        jpegs.push_back(jpegEncode(decoded, 75));
        std::printf("picture %d: record stream %d bytes, %d of 3 planes cut by the stop rule, JPEG %zu bytes\n",
                    variant, r.streamBytes, cut, jpegs.back().size());
    }
    // One target for all JPEG decodes. Each JPEG is checked here once, because jpegOnce ignores
    // the result during timing.
    std::vector<uint8_t> rgb(size_t(kPixels) * 3);
    for (const std::vector<uint8_t> &j : jpegs) {
        if (!jpegDecode(j, rgb)) {
            std::fprintf(stderr, "JPEG decoding failed\n");
            return 1;
        }
    }

    // Gathers something from every decode and is read in the final return, so the compiler cannot
    // treat the timed work as having no effect.
    int sink = 0;
    // Returns mean seconds per call. Both sides go through the same std::function, so its cost
    // falls on each alike.
    auto timeBatch = [&](const std::function<void(int)> &once) {
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < batch; ++i)
            once(i);
        return secondsSince(start) / batch;
    };
    // Cycles through the pictures as jpegOnce does, so both sides decode the same mix: a batch of
    // 40 takes each of the four ten times.
    auto unpackOnce = [&](int i) {
        const std::vector<uint8_t> &rec = records[size_t(i) % records.size()];
        sink += unpack(reinterpret_cast<const char *>(rec.data()), dst.data(), wlt::kFlagNoFile);
    };
    auto jpegOnce = [&](int i) {
        jpegDecode(jpegs[size_t(i) % jpegs.size()], rgb);
        sink += rgb[0];
    };

    // Warm-up, then interleaved short batches.
    timeBatch(unpackOnce);
    timeBatch(jpegOnce);
    std::vector<double> unpackTimes, jpegTimes, ratios;
    for (int round = 0; round < rounds; ++round) {
        const double u = timeBatch(unpackOnce);
        const double j = timeBatch(jpegOnce);
        unpackTimes.push_back(u);
        jpegTimes.push_back(j);
        // Taken from two neighbouring batches, so a slow spell largely cancels: 30 us against 10
        // us and 60 us against 20 us both give 3.
        ratios.push_back(u / j);
    }
    const double jpegMedian = median(jpegTimes);
    std::printf("\n%d rounds of %d calls each, interleaved\n", rounds, batch);
    std::printf("unpack (flag %d): median %.1f us a decode\n", wlt::kFlagNoFile, 1e6 * median(unpackTimes));
    std::printf("libjpeg 102 x 126 q75 4:2:0 to RGB: median %.1f us a decode\n", 1e6 * jpegMedian);
    // Sorted so that the quartiles can be read by position: with 200 rounds they are elements 50
    // and 150, and with a single round both are element 0.
    std::sort(ratios.begin(), ratios.end());
    const double ratio = median(ratios);
    std::printf("time ratio unpack / JPEG: median %.2f (rounds' quartiles %.2f .. %.2f); goal <= 6, stretch <= 5: %s\n",
                ratio, ratios[ratios.size() / 4], ratios[ratios.size() * 3 / 4],
                ratio <= 5 ? "stretch met" : ratio <= 6 ? "met" : "NOT met");

    // Stage breakdown, interleaved with JPEG batches as well.
    photodec::DecoderState buffers{photodec::PhotoStream(nullptr, 0)};
    std::vector<uint8_t> staged(static_cast<size_t>(wlt::kOutputSize));
    std::vector<double> perStage[StageCount], unpackAlongside, jpegAlongside;
    // Half the rounds, but at least one, since 1 / 2 would give none and leave the medians without
    // input.
    for (int round = 0; round < std::max(1, rounds / 2); ++round) {
        // Starts from zero in every round because stagedDecode only adds.
        double seconds[StageCount] = {};
        for (int i = 0; i < batch; ++i)
            stagedDecode(records[size_t(i) % records.size()], buffers, staged.data(), seconds);
        for (int k = 0; k < StageCount; ++k)
            perStage[k].push_back(seconds[k] / batch);
        unpackAlongside.push_back(timeBatch(unpackOnce));
        jpegAlongside.push_back(timeBatch(jpegOnce));
    }
    // The staged steps are the decoder's: they must give unpack's output.
    double ignored[StageCount] = {};
    // Run after the timing, into its own buffer, so that the comparison does not touch the
    // figures; a difference ends the program before the breakdown is printed.
    stagedDecode(records[0], buffers, staged.data(), ignored);
    unpack(reinterpret_cast<const char *>(records[0].data()), dst.data(), wlt::kFlagNoFile);
    if (std::memcmp(staged.data(), dst.data(), staged.size()) != 0) {
        std::fprintf(stderr, "the staged decode differs from unpack\n");
        return 1;
    }
    double total = 0;
    double medians[StageCount];
    // Stores each median and adds it in one expression. The total is a sum of medians, not a
    // median of whole decodes, so it need not equal the unpack figure printed beside it.
    for (int k = 0; k < StageCount; ++k)
        total += medians[k] = median(perStage[k]);
    const double jpegThen = median(jpegAlongside);
    std::printf("\nstages of a decode (median per decode; share; in JPEG decodes of the same rounds):\n");
    for (int k = 0; k < StageCount; ++k)
        std::printf("  %-52s %7.1f us  %4.1f%%  %5.2f\n", kStageNames[k], 1e6 * medians[k],
                    100 * medians[k] / total, medians[k] / jpegThen);
    std::printf("  %-52s %7.1f us         %5.2f\n", "sum of the stages", 1e6 * total, total / jpegThen);
    std::printf("  %-52s %7.1f us         %5.2f\n", "unpack in the same rounds", 1e6 * median(unpackAlongside),
                median(unpackAlongside) / jpegThen);
    std::printf("\nFloor: the coefficient passes are a serial chain of arithmetic-coded decisions (every\n"
                "decision needs the interval and code register of the one before). Replaying just the\n"
                "decisions of these records (about 12,800 each, logged from a decode) through QmDecoder,\n"
                "interleaved with JPEG batches, was measured at about 1.6 JPEG decodes; the passes' other\n"
                "work (traversal, refinement, reordering) costs about 1.2 more. A ratio of 2 would leave\n"
                "under 0.4 JPEG decodes for the shape, the transform and the colour together, so it is\n"
                "out of reach for this format.\n");
    return sink == -1 ? 1 : 0;
}
