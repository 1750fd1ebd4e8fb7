/*
 * Turns a picture into a fixed-size photo record and works out the picture a decoder should get
 * back from it. RGB input is converted to planes and joins the plane path, where options are
 * checked, shape labels built, planes transformed, and one coefficient pass per region is sized,
 * coded and written behind a flags byte. Pass lengths must be settled before coding, because each
 * plane's byte budget is computed from its pass's length. The coefficients that survive any cut
 * are transformed back for the prediction, using the same labels and geometry as the forward step.
 * A failure returns an error text and an empty record.
 */
#include "wltencoder.h"

#include "planecoder.h"
#include "shape.h"
#include "transform.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace wltenc {

namespace {

// These bytes open the stream but are not copied into the record, so record offsets are stream
// offsets plus 4.
constexpr int kHeaderSize = 6;       // "WL", width, height
constexpr int kMaxPlaneSamples = 1 << 22;

// Plane budgets of a coefficient pass whose length field is m.
std::array<int, 3> planeBudgets(int m)
{
    // The budgets add up to m + 26, the last one taking whatever integer division leaves over. For
    // m = 1000, n is 996 and the budgets are 856, 89 and 81, together 1026. Below m = 4, n would
    // be negative.
    const int n = m - 4;
    const int b0 = n * 85 / 100 + 10;
    const int b1 = n * 8 / 100 + 10;
    const int b2 = n - b1 - b0 + 30;
    return {{b0, b1, b2}};
}

// Stream bytes a pass with length field m occupies.
int passBytes(int m, int planeCount)
{
    // The 4 is the length field itself. With three planes the result is m + 30, so m = 1000 takes
    // 1030 bytes; a grey pass uses only the first budget and takes 860.
    const std::array<int, 3> b = planeBudgets(m);
    return 4 + (planeCount == 3 ? b[0] + b[1] + b[2] : b[0]);
}

// Low byte first: 1009 is written as F1 03 00 00.
void putLe32(std::vector<uint8_t> &out, int v)
{
    const uint32_t u = uint32_t(v);
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(u >> (8 * i)));
}

// Members are destroyed in reverse order, so the encoders go before the coders they were built on.
// Keep the coders declared first.
struct Pass {
    int region = 1;
    std::vector<std::unique_ptr<PlaneCoder>> coders;
    std::vector<std::unique_ptr<PlaneEncoder>> encoders;
    int minimalLength = 0;  // smallest M that holds every plane whole
    int length = 0;         // M written
    bool explicitLength = false;
    std::vector<PlaneEncoder::Coded> coded;
};

// The smallest M whose budgets hold each plane's whole segment (budget = segment + the K byte).
int minimalPassLength(const Pass &pass)
{
    // Tries every m in turn because the third budget is not monotonic: it is 12 at m = 16 but 11
    // at m = 17. A bisection could therefore miss the smallest fit.
    for (int m = 4; m < 1 << 20; ++m) {
        const std::array<int, 3> b = planeBudgets(m);
        bool fits = true;
        for (size_t p = 0; p < pass.encoders.size(); ++p)
            fits = fits && b[p] - 1 >= pass.encoders[p]->wholeSegmentLength();
        if (fits)
            return m;
    }
    return -1;
}

// Codes every plane of the pass within the budgets of pass.length and stops at the first plane
// that fails. Old results are cleared first, so encodePlanes can change the length and call it
// again.
bool codePass(Pass &pass, std::string &error)
{
    const std::array<int, 3> b = planeBudgets(pass.length);
    pass.coded.clear();
    for (size_t p = 0; p < pass.encoders.size(); ++p) {
        pass.coded.push_back(pass.encoders[p]->encode(b[p] - 1));
        if (!pass.coded.back().ok) {
            error = "plane " + std::to_string(p) + " of region " + std::to_string(pass.region)
                + ": " + pass.coded.back().error;
            return false;
        }
    }
    return true;
}

// Blends the background into the portrait by averaging each outside pixel that touches the inside.
// It works in place, so a pixel smoothed earlier feeds the average of its right and lower
// neighbours; a separate output buffer would give other values. The outermost rows and columns are
// skipped to keep the 3 x 3 window inside the picture.
void smoothOutline(std::vector<uint8_t> &rgb, const std::vector<uint8_t> &labels)
{
    for (int i = 1; i < kHeight - 1; ++i) {
        for (int j = 1; j < kWidth - 1; ++j) {
            if (labels[i * kWidth + j] != 0)
                continue;
            bool nearInside = false;
            for (int di = -1; di <= 1; ++di)
                for (int dj = -1; dj <= 1; ++dj)
                    nearInside = nearInside || labels[(i + di) * kWidth + j + dj] >= 1;
            if (!nearInside)
                continue;
            for (int ch = 0; ch < 3; ++ch) {
                int sum = 0;
                for (int di = -1; di <= 1; ++di)
                    for (int dj = -1; dj <= 1; ++dj)
                        sum += rgb[((i + di) * kWidth + j + dj) * 3 + ch];
                // The division truncates: six neighbours of 255 and three of 0 give 1530 / 9 =
                // 170.
                rgb[(i * kWidth + j) * 3 + ch] = uint8_t(sum / 9);
            }
        }
    }
}

} // namespace

void rgbToYcbcr(uint8_t r, uint8_t g, uint8_t b, uint8_t &y, uint8_t &cb, uint8_t &cr)
{
    // The upper clamp is needed even for valid input: pure blue gives cb = 255.5, which rounds to
    // 256 and would wrap to 0 in a byte.
    auto clampRound = [](double v) { return uint8_t(std::clamp(std::lround(v), 0L, 255L)); };
    y = clampRound(0.299 * r + 0.587 * g + 0.114 * b);
    cb = clampRound(-0.168736 * r - 0.331264 * g + 0.5 * b + 128.0);
    cr = clampRound(0.5 * r - 0.418688 * g - 0.081312 * b + 128.0);
}

void ycbcrToRgb(int y, int cb, int cr, uint8_t &r, uint8_t &g, uint8_t &b)
{
    // Truncation makes the round trip inexact: pure red becomes 76, 85, 255 and comes back with r
    // = 254.05, cut to 254.
    auto clampTrunc = [](double v) { return uint8_t(std::clamp(int(v), 0, 255)); };
    r = clampTrunc(y + 1.402 * (cr - 128));
    g = clampTrunc(y - 0.34414 * (cb - 128) - 0.71414 * (cr - 128));
    b = clampTrunc(y + 1.772 * (cb - 128));
}

Result encodeRgb(const std::vector<uint8_t> &rgb, const Options &options)
{
    if (rgb.size() != size_t(kPixels) * 3) {
        Result r;
        r.error = "the picture must be 102 x 126 pixels of 3 bytes";
        return r;
    }
    Planes planes;
    planes.y.resize(kPixels);
    // Chroma stays empty for any other plane count; encodePlanes then rejects counts other than 1
    // and 3.
    if (options.planes == 3) {
        planes.cb.resize(kPixels);
        planes.cr.resize(kPixels);
    }
    for (int i = 0; i < kPixels; ++i) {
        uint8_t y, cb, cr;
        rgbToYcbcr(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], y, cb, cr);
        planes.y[i] = y;
        if (options.planes == 3) {
            planes.cb[i] = cb;
            planes.cr[i] = cr;
        }
    }
    return encodePlanes(planes, options);
}

Result encodePlanes(const Planes &planes, const Options &o)
{
    Result res;
    // Only the record is emptied on failure; other fields may keep what was computed up to that
    // point.
    auto fail = [&res](const std::string &why) {
        res.ok = false;
        res.error = why;
        res.record.clear();
        return res;
    };

    // ---- options ----
    if (o.levels < 0 || o.levels > 15)
        return fail("levels must be 0 .. 15");
    if (o.shapeFlag < 0 || o.shapeFlag > 3)
        return fail("the shape flag must be 0 .. 3");
    if (o.planes != 1 && o.planes != 3)
        return fail("the plane count must be 1 or 3");
    // Pointers avoid copying the caller's planes. For grey, cb and cr are ignored even if they are
    // filled.
    const std::vector<const std::vector<uint8_t> *> input =
        o.planes == 3 ? std::vector<const std::vector<uint8_t> *>{&planes.y, &planes.cb, &planes.cr}
                      : std::vector<const std::vector<uint8_t> *>{&planes.y};
    for (const auto *p : input)
        if (p->size() != size_t(kPixels))
            return fail("every coded plane must hold 102 x 126 samples");
    if (o.shapeFlag == 0 && (!o.contours.empty() || o.gradient || o.twoRegions))
        return fail("contours, regions and backgrounds need a shape segment (shape flag 1 .. 3)");
    if (o.shapeFlag != 0) {
        const std::string bad = checkContours(o.contours, kWidth, kHeight);
        if (!bad.empty())
            return fail(bad);
    }
    if (o.region2Rows < 0 || o.region2Rows > 32767)
        return fail("region 2 rows must be 0 .. 32767");
    for (const ControlPoint &p : o.points)
        if (p.x < 0 || p.x > 511 || p.y < 0 || p.y > 511)
            return fail("control points must be 0 .. 511");

    // The padded size is checked in 64 bits before any buffer of g.size() is allocated. The limit
    // is inclusive, so 2048 x 2048 samples still pass.
    const PlaneGeometry g = PlaneGeometry::make(kWidth, kHeight, o.levels);
    if (int64_t(g.paddedWidth) * g.paddedHeight > kMaxPlaneSamples)
        return fail("too many levels for the picture");

    // ---- shape ----
    const int regionCount = o.shapeFlag == 0 || o.contours.empty() ? 0 : (o.twoRegions ? 2 : 1);
    res.regionLabels = buildShapeMask(kWidth, kHeight, o.contours, regionCount, o.region2Rows);
    // Padding outside the picture keeps label 0, the same as outside the shape.
    std::vector<int> labels(g.size(), 0);
    for (int i = 0; i < kHeight; ++i)
        for (int j = 0; j < kWidth; ++j)
            labels[i * g.paddedWidth + j] = res.regionLabels[i * kWidth + j];
    // Two layouts are needed: labels stays in picture order for both transforms, while bandLabels
    // follows the coefficient order for the plane coders and for merging regions.
    std::vector<int> bandLabels = labels;
    splitLabels(bandLabels, g, o.levels);

    // ---- transform ----
    std::vector<std::vector<int>> coefficients;
    for (const auto *p : input) {
        std::vector<int> samples(g.size(), 0);
        for (int i = 0; i < kHeight; ++i)
            for (int j = 0; j < kWidth; ++j)
                samples[i * g.paddedWidth + j] = (*p)[i * kWidth + j];
        coefficients.push_back(forwardTransform(samples, labels, g));
    }

    // ---- passes ----
    std::vector<Pass> passes(regionCount == 2 ? 2 : 1);
    for (size_t r = 0; r < passes.size(); ++r) {
        Pass &pass = passes[r];
        pass.region = int(r) + 1;
        for (const std::vector<int> &c : coefficients) {
            // Holding the coder by unique_ptr keeps its address fixed while the vector grows, so
            // the encoder built on it below stays valid.
            pass.coders.push_back(std::make_unique<PlaneCoder>(g, bandLabels, pass.region, c));
            if (pass.coders.back()->topBitPlane() > 30)
                return fail("a coefficient needs more than 31 bits");
            pass.encoders.push_back(std::make_unique<PlaneEncoder>(*pass.coders.back(),
                                                                   std::vector<int>(g.size(), 0)));
            if (pass.encoders.back()->wholeSegmentLength() < 0)
                return fail("internal: a plane's code does not decode back");
        }
        pass.minimalLength = minimalPassLength(pass);
        // Zero and negative requests both mean automatic; 1 to 3 are refused below.
        pass.explicitLength = o.passLength[r] > 0;
        pass.length = pass.explicitLength ? o.passLength[r] : pass.minimalLength;
        if (pass.explicitLength && pass.length < 4)
            return fail("a pass length must be at least 4");
    }

    // ---- layout ----
    std::vector<uint8_t> shapeSegment;
    if (o.shapeFlag != 0)
        shapeSegment = writeShapeSegment(o);
    // Covers the header, the flags byte and, with a shape, a 4-byte length plus the segment.
    // Without a shape this is 7, which leaves 1013 bytes for passes.
    const int fixed = kHeaderSize + 1 + (o.shapeFlag != 0 ? 4 + int(shapeSegment.size()) : 0);
    auto total = [&] {
        int t = fixed;
        for (const Pass &p : passes)
            t += passBytes(p.length, o.planes);
        return t;
    };
    if (total() > kStreamSize) {
        bool anyAuto = false;
        for (const Pass &p : passes)
            anyAuto = anyAuto || !p.explicitLength;
        if (!anyAuto || !o.allowTruncation)
            return fail("the coded picture needs " + std::to_string(total())
                        + " stream bytes; a record holds " + std::to_string(kStreamSize));
        // Share the free bytes among the automatic passes: a pass that needs less than an even
        // share keeps what it needs, the others split the rest in proportion to their needs.
        int free = kStreamSize - fixed;
        // Explicit passes are paid for first and never shortened; only automatic ones take part in
        // the sharing.
        std::vector<Pass *> open;
        for (Pass &p : passes) {
            if (p.explicitLength)
                free -= passBytes(p.length, o.planes);
            else
                open.push_back(&p);
        }
        std::sort(open.begin(), open.end(), [&](const Pass *a, const Pass *b) {
            return passBytes(a->length, o.planes) < passBytes(b->length, o.planes);
        });
        // Sorted order lets the smallest need be tested against an even share each time. With 1000
        // bytes free and needs of 300 and 900, the first keeps 300 and the second gets 700; with
        // needs of 600 and 900 neither fits, and they get 400 and 600.
        while (!open.empty() && passBytes(open.front()->length, o.planes) * int(open.size()) <= free) {
            free -= passBytes(open.front()->length, o.planes);
            open.erase(open.begin());
        }
        int need = 0;
        for (const Pass *p : open)
            need += passBytes(p->length, o.planes);
        for (Pass *p : open) {
            const int share = int(int64_t(free) * passBytes(p->length, o.planes) / need);
            // The byte count never grows as the length falls, so this stops at the largest length
            // within the share, or at 4 even if that is still too big. The total is checked again
            // afterwards for that reason.
            while (p->length > 4 && passBytes(p->length, o.planes) > share)
                --p->length;
        }
        if (total() > kStreamSize)
            return fail("the passes do not fit the record");
    }
    Pass &last = passes.back();
    if (o.fillLikeCards && !last.explicitLength) {
        // The last pass's length field reaches to the end of the stream, so its budgets reach
        // past it.
        last.length = kStreamSize - (total() - passBytes(last.length, o.planes)) - 4;
        if (last.length < 4)
            return fail("no room for the last pass");
    }
    for (Pass &p : passes) {
        std::string error;
        bool ok = codePass(p, error);
        // A cut that the stop rule cannot end exactly may work a few bytes shorter.
        for (int tries = 0; !ok && !p.explicitLength && tries < 48 && p.length > 4; ++tries) {
            --p.length;
            ok = codePass(p, error);
        }
        if (!ok)
            return fail(error);
    }

    // ---- stream ----
    std::vector<uint8_t> stream{'W', 'L', uint8_t(kWidth), uint8_t(kWidth >> 8), uint8_t(kHeight),
                                uint8_t(kHeight >> 8)};
    // The range checks above keep the three fields from overlapping. Levels 3, shape flag 1 and 3
    // planes give 3 + 16 + 192 = 211.
    stream.push_back(uint8_t((o.levels & 15) | (o.shapeFlag << 4) | (o.planes << 6)));
    if (o.shapeFlag != 0) {
        putLe32(stream, int(shapeSegment.size()));
        stream.insert(stream.end(), shapeSegment.begin(), shapeSegment.end());
    }
    for (size_t r = 0; r < passes.size(); ++r) {
        Pass &p = passes[r];
        putLe32(stream, p.length);
        for (size_t q = 0; q < p.coded.size(); ++q) {
            // This is the one byte that codePass subtracted from each budget.
            stream.push_back(uint8_t(p.coders[q]->topBitPlane()));
            stream.insert(stream.end(), p.coded[q].segment.begin(), p.coded[q].segment.end());
            res.cut[r][q] = p.coded[q].cut;
            if (p.coded[q].cut) {
                // Indexed by the numeric value of cutModel, so the order here must follow that
                // numbering.
                static constexpr CutPoint kCutPoints[] = {CutPoint::LowBand, CutPoint::Detail,
                                                          CutPoint::Finest, CutPoint::Refinement,
                                                          CutPoint::PassOrBand, CutPoint::PassOrBand};
                res.cutPoint[r][q] = kCutPoints[int(p.coded[q].cutModel)];
            }
        }
        res.passLength[r] = p.length;
    }
    // Taken before trimming and padding, so it can exceed kStreamSize.
    res.streamBytes = int(stream.size());
    if (int(stream.size()) > kStreamSize) {
        // Only budgets may reach past the end, never coded bytes.
        if (!std::all_of(stream.begin() + kStreamSize, stream.end(), [](uint8_t b) { return b == 0; }))
            return fail("the coded picture reaches past the end of the record (a plane whose budget"
                        " reaches past it must be coded whole before the end)");
        stream.resize(kStreamSize);
    }
    stream.resize(kStreamSize, 0);

    res.record.assign(kRecordSize, 0);
    std::copy(o.leadingBytes.begin(), o.leadingBytes.end(), res.record.begin());
    // Stream byte 6 lands at record byte 10 and byte 1019 at 1023. The zero padding is masked too,
    // so it shows up as recordMask.
    for (int k = kHeaderSize; k < kStreamSize; ++k)
        res.record[k + 4] = stream[k] ^ o.recordMask;

    // ---- prediction ----
    for (size_t q = 0; q < coefficients.size(); ++q) {
        // Starts from the coefficients as coded, cuts included, and takes region 2's positions
        // from the second pass.
        std::vector<int> decoded = passes[0].coded[q].coefficients;
        if (passes.size() == 2) {
            const std::vector<int> &second = passes[1].coded[q].coefficients;
            for (int i = 0; i < g.size(); ++i)
                if (bandLabels[i] == 2)
                    decoded[i] = second[i];
        }
        const std::vector<int> samples = inverseTransform(decoded, labels, g);
        std::vector<uint8_t> plane(kPixels, 0);
        for (int i = 0; i < kHeight; ++i)
            for (int j = 0; j < kWidth; ++j)
                if (res.regionLabels[i * kWidth + j] >= 1)
                    plane[i * kWidth + j] = uint8_t(samples[i * g.paddedWidth + j]);
        (q == 0 ? res.predictedPlanes.y : q == 1 ? res.predictedPlanes.cb : res.predictedPlanes.cr) = plane;
    }
    const bool gradient = o.gradient && regionCount > 0;
    if (!gradient) {
        std::vector<uint8_t> &rgb = res.predictedRgb;
        rgb.assign(size_t(kPixels) * 3, 0);
        const Planes &pp = res.predictedPlanes;
        for (int i = 0; i < kPixels; ++i) {
            uint8_t *px = &rgb[size_t(i) * 3];
            // Grey pixels outside the shape stay 0: background colour and outline smoothing apply
            // to colour pictures only.
            if (o.planes == 1) {
                px[0] = px[1] = px[2] = pp.y[i];
                continue;
            }
            ycbcrToRgb(pp.y[i], pp.cb[i], pp.cr[i], px[0], px[1], px[2]);
            if (res.regionLabels[i] == 0)
                std::copy(o.background.begin(), o.background.end(), px);
        }
        // Runs after the loop because each average needs neighbours below and to the right already
        // filled in.
        if (o.planes == 3)
            smoothOutline(rgb, res.regionLabels);
    }
    res.ok = true;
    return res;
}

} // namespace wltenc
