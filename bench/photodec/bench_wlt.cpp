// Decoding speed of unpack on full-size photo records, against libjpeg(-turbo) decoding a baseline
// JPEG of the same pictures at the same size (quality 75), measured in the same run.
//
//   bench_wlt [seconds per measurement, default 1]
//
// Prints decodes per second of both and the time ratio unpack / JPEG (goal: at most 2).

#include "photodec/wlt.h"
#include "wltencoder.h"

#include <jpeglib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

using namespace wltenc;

namespace {

using Clock = std::chrono::steady_clock;

// A portrait-like picture: a lit, tinted background, a head with shading and a darker top.
std::vector<uint8_t> portrait(int variant)
{
    std::vector<uint8_t> rgb(size_t(kPixels) * 3);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const double dx = (x - 50.0) / 34, dy = (y - 60.0) / 48;
            const double d = dx * dx + dy * dy;
            double r, g, b;
            if (d < 1) {
                const double shade = 1 - 0.35 * d + 0.08 * std::sin(x / 6.0 + variant) * std::cos(y / 9.0);
                r = 215 * shade;
                g = 170 * shade;
                b = 145 * shade;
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
            p[0] = uint8_t(std::clamp(std::lround(r), 0L, 255L));
            p[1] = uint8_t(std::clamp(std::lround(g), 0L, 255L));
            p[2] = uint8_t(std::clamp(std::lround(b), 0L, 255L));
        }
    }
    return rgb;
}

std::vector<uint8_t> jpegEncode(const std::vector<uint8_t> &rgb, int quality)
{
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = kWidth;
    c.image_height = kHeight;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<uint8_t *>(&rgb[size_t(c.next_scanline) * kWidth * 3]);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    std::vector<uint8_t> out(buffer, buffer + size);
    jpeg_destroy_compress(&c);
    free(buffer);
    return out;
}

bool jpegDecode(const std::vector<uint8_t> &jpeg, std::vector<uint8_t> &rgb)
{
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpeg.data(), jpeg.size());
    jpeg_read_header(&d, TRUE);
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

// Decodes per second: runs `once` in batches until `seconds` have passed.
double rate(const std::function<void(int)> &once, double seconds)
{
    long count = 0;
    const Clock::time_point start = Clock::now();
    double elapsed = 0;
    while (elapsed < seconds) {
        for (int i = 0; i < 64; ++i)
            once(int(count++));
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    }
    return count / elapsed;
}

} // namespace

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? std::max(0.1, std::atof(argv[1])) : 1.0;

    // Full-size records: the coded picture fills the record, as on cards (L = 4, one outline,
    // planes cut to fit).
    std::vector<std::vector<uint8_t>> records, jpegs, pictures;
    for (int variant = 0; variant < 4; ++variant) {
        const std::vector<uint8_t> rgb = portrait(variant);
        Options o;
        o.levels = 4;
        o.shapeFlag = 1;
        o.contours = {ellipseContour(50, 60, 34, 48)};
        o.background = {{230, 232, 240}};
        o.allowTruncation = true;
        o.recordMask = wlt::kRecordMask;
        const Result r = encodeRgb(rgb, o);
        if (!r.ok) {
            std::fprintf(stderr, "encoding picture %d failed: %s\n", variant, r.error.c_str());
            return 1;
        }
        records.push_back(r.record);
        jpegs.push_back(jpegEncode(rgb, 75));
        pictures.push_back(rgb);
        std::printf("picture %d: record stream %d bytes, JPEG %zu bytes\n", variant, r.streamBytes,
                    jpegs.back().size());
    }

    std::vector<char> dst(static_cast<size_t>(wlt::kOutputSize));
    std::vector<uint8_t> rgb(size_t(kPixels) * 3);
    for (const std::vector<uint8_t> &rec : records) {
        if (unpack(reinterpret_cast<const char *>(rec.data()), dst.data(), wlt::kFlagNoFile) != wlt::kResultOk) {
            std::fprintf(stderr, "unpack refused an encoder record\n");
            return 1;
        }
    }
    for (const std::vector<uint8_t> &j : jpegs) {
        if (!jpegDecode(j, rgb)) {
            std::fprintf(stderr, "JPEG decoding failed\n");
            return 1;
        }
    }

    int sink = 0;
    auto unpackOnce = [&](int i) {
        const std::vector<uint8_t> &rec = records[size_t(i) % records.size()];
        sink += unpack(reinterpret_cast<const char *>(rec.data()), dst.data(), wlt::kFlagNoFile);
    };
    auto jpegOnce = [&](int i) {
        jpegDecode(jpegs[size_t(i) % jpegs.size()], rgb);
        sink += rgb[0];
    };

    // Alternate the two a few times and keep each one's best round.
    double bestUnpack = 0, bestJpeg = 0;
    for (int round = 0; round < 3; ++round) {
        bestUnpack = std::max(bestUnpack, rate(unpackOnce, seconds));
        bestJpeg = std::max(bestJpeg, rate(jpegOnce, seconds));
    }
    std::printf("unpack (flag %d): %.0f decodes/s (%.1f us each)\n", wlt::kFlagNoFile, bestUnpack,
                1e6 / bestUnpack);
    std::printf("libjpeg 102 x 126 q75: %.0f decodes/s (%.1f us each)\n", bestJpeg, 1e6 / bestJpeg);
    const double ratio = bestJpeg / bestUnpack;
    std::printf("time ratio unpack / JPEG: %.2f (goal <= 2): %s\n", ratio, ratio <= 2 ? "met" : "NOT met");

    // Where the time goes: a plain colour (almost no coded data: the fixed cost of the passes,
    // transform and composition) and the portrait over a gradient background.
    Options plain;
    plain.levels = 4;
    plain.recordMask = wlt::kRecordMask;
    Planes flat;
    flat.y.assign(kPixels, 128);
    flat.cb.assign(kPixels, 128);
    flat.cr.assign(kPixels, 128);
    Options gradient;
    gradient.levels = 4;
    gradient.shapeFlag = 1;
    gradient.contours = {ellipseContour(50, 60, 34, 48)};
    gradient.gradient = true;
    gradient.points = {{{1, 0, {{200, 210, 230}}}, {101, 0, {{200, 210, 230}}},
                        {101, 125, {{120, 130, 160}}}, {1, 125, {{120, 130, 160}}}}};
    gradient.allowTruncation = true;
    gradient.recordMask = wlt::kRecordMask;
    const Result extra[2] = {encodePlanes(flat, plain), encodeRgb(pictures[0], gradient)};
    const char *names[2] = {"plain colour, L4, no shape", "portrait, gradient background"};
    for (int k = 0; k < 2; ++k) {
        if (!extra[k].ok)
            continue;
        const std::vector<uint8_t> &rec = extra[k].record;
        const double r = rate([&](int) {
            sink += unpack(reinterpret_cast<const char *>(rec.data()), dst.data(), wlt::kFlagNoFile);
        }, seconds);
        std::printf("  unpack, %s: %.1f us each\n", names[k], 1e6 / r);
    }
    return sink == -1 ? 1 : 0;
}
