#include "colour.h"

#include "inlining.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace photodec {

namespace {

// The low byte of trunc(v), for any value.
inline uint8_t lowByteOf(double v)
{
    if (v > -9.0e18 && v < 9.0e18)
        return uint8_t(uint64_t(int64_t(v)));
    if (!std::isfinite(v))
        return 0;
    double m = std::fmod(std::trunc(v), 256.0);
    if (m < 0)
        m += 256.0;
    return uint8_t(m);
}

inline uint8_t clampedByteOf(double v)
{
    if (!(v > 0))
        return 0;
    return v >= 255.0 ? 255 : uint8_t(v);
}

struct Edge {
    int y0 = 0;
    int yMax = 0;
    float x = 0;
    float xStep = 0;
    float c[3] = {0, 0, 0};
    float cStep[3] = {0, 0, 0};
};

// Inserts after every edge whose x is less than or equal to its own.
void insertSorted(std::vector<Edge> &list, const Edge &e)
{
    auto at = std::upper_bound(list.begin(), list.end(), e,
                               [](const Edge &a, const Edge &b) { return a.x < b.x; });
    list.insert(at, e);
}

// Span steps keep the range of a float (the finite float coordinates can lie closer together
// than any finite quotient allows).
inline double limitStep(double s)
{
    return std::max(-1e30, std::min(1e30, s));
}

} // namespace

namespace {

// The conversion as the format defines it: double precision, left to right, truncated toward
// zero, then clamped. Plain arithmetic, so that a row of it becomes vector code.
PHOTODEC_ALWAYS_INLINE uint8_t truncatedByte(double v)
{
    return uint8_t(std::min(std::max(int(v), 0), 255));
}

PHOTODEC_ALWAYS_INLINE void convertPixel(int y, int cb, int cr, uint8_t &r, uint8_t &g, uint8_t &b)
{
    const double luma = y;
    const double blue = cb - 128;
    const double red = cr - 128;
    r = truncatedByte(luma + 1.402 * red);
    g = truncatedByte(luma - 0.34414 * blue - 0.71414 * red);
    b = truncatedByte(luma + 1.772 * blue);
}

// One row of samples into separate red, green and blue rows (no row overlaps another).
PHOTODEC_ALWAYS_INLINE void convertRowBody(const uint8_t *__restrict y, const uint8_t *__restrict cb,
                                           const uint8_t *__restrict cr, int n, uint8_t *__restrict r,
                                           uint8_t *__restrict g, uint8_t *__restrict b)
{
    for (int j = 0; j < n; ++j)
        convertPixel(y[j], cb[j], cr[j], r[j], g[j], b[j]);
}

// floor(x) for a float well inside the range of int, by truncation and a correction, which every
// compiler turns into vector code (a call to floorf it may not).
PHOTODEC_ALWAYS_INLINE int floorToInt(float x)
{
    const int t = int(x);
    return t - int(float(t) > x);
}

// The same conversion taken apart, for byte inputs: trunc(Y + 1.402 x (Cr - 128)), clamped, is
// Y + floor(1.402 x (Cr - 128)), clamped. The fractions of 1.402 k are multiples of 0.002, far
// from the rounding of the double sum, so the floor of the float product is the same; likewise
// for blue (1.772) and green (34414 Cb' + 71414 Cr' in units of 0.00001). Float lanes are twice
// as many as double ones, and there is one product a colour instead of a sum in double. The
// exceptions are the two chroma pairs whose green term is a whole number
// (34414 Cb' + 71414 Cr' = +-3700000): there the double steps round either way, so a row holding
// one is converted by the steps as written. tst_photodec_core checks every input.
PHOTODEC_ALWAYS_INLINE bool convertRowByOffsets(const uint8_t *__restrict y, const uint8_t *__restrict cb,
                                                const uint8_t *__restrict cr, int n, uint8_t *__restrict r,
                                                uint8_t *__restrict g, uint8_t *__restrict b)
{
    int ties = 0;
    for (int j = 0; j < n; ++j) {
        const int luma = y[j];
        const int blue = cb[j] - 128;
        const int red = cr[j] - 128;
        const int greenTerm = 34414 * blue + 71414 * red;
        ties |= int(greenTerm == 3700000) | int(greenTerm == -3700000);
        const int redOffset = floorToInt(float(red) * 1.402f);
        const int greenOffset = floorToInt(float(-greenTerm) * 0.00001f);
        const int blueOffset = floorToInt(float(blue) * 1.772f);
        r[j] = uint8_t(std::min(std::max(luma + redOffset, 0), 255));
        g[j] = uint8_t(std::min(std::max(luma + greenOffset, 0), 255));
        b[j] = uint8_t(std::min(std::max(luma + blueOffset, 0), 255));
    }
    return ties == 0;
}

// Eight pixels a step with AVX2.
PHOTODEC_AVX2 void convertRowAvx2(const uint8_t *y, const uint8_t *cb, const uint8_t *cr, int n, uint8_t *r,
                                  uint8_t *g, uint8_t *b)
{
    if (!convertRowByOffsets(y, cb, cr, n, r, g, b))
        convertRowBody(y, cb, cr, n, r, g, b);
}

} // namespace

void convertRow(const uint8_t *y, const uint8_t *cb, const uint8_t *cr, int n, uint8_t *r, uint8_t *g,
                uint8_t *b)
{
    if (hasAvx2())
        convertRowAvx2(y, cb, cr, n, r, g, b);
    else
        convertRowBody(y, cb, cr, n, r, g, b);
}

void ycbcrToRgb(int y, int cb, int cr, uint8_t *rgb)
{
    convertPixel(y, cb, cr, rgb[0], rgb[1], rgb[2]);
}

void renderGradient(uint8_t *image, int width, int height, const ControlPoint *points, int count)
{
    if (count <= 0 || width <= 0 || height <= 0)
        return;
    std::vector<Edge> edges; // in the order they are made; each row's bucket keeps this order
    edges.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        const int pred = (i + count - 1) % count;
        const ControlPoint &p = points[i];
        const ControlPoint &q = points[pred];
        if (p.y == q.y)
            continue;
        const ControlPoint *top;
        const ControlPoint *bottom;
        int yNext;
        if (q.y < p.y) {
            top = &q;
            bottom = &p;
            yNext = p.y;
            for (int k = 1; k < count; ++k) {
                const ControlPoint &n = points[(i + k) % count];
                if (n.y != p.y) {
                    yNext = n.y;
                    break;
                }
            }
        } else {
            top = &p;
            bottom = &q;
            yNext = points[(i + 2 * count - 2) % count].y;
        }
        Edge e;
        const int dy = bottom->y - top->y;
        e.y0 = top->y;
        e.yMax = bottom->y < yNext ? bottom->y - 1 : bottom->y;
        e.x = float(top->x);
        e.xStep = float(bottom->x - top->x) / float(dy);
        for (int k = 0; k < 3; ++k) {
            e.c[k] = float(top->colour[k]);
            e.cStep[k] = (float(bottom->colour[k]) - float(top->colour[k])) / float(dy);
        }
        edges.push_back(e);
    }

    const size_t stride = size_t(width) * 3;
    auto pixel = [&](int row, int column) { return image + size_t(row) * stride + size_t(column) * 3; };
    // At most four edges exist; reserving them keeps the row loop free of allocations.
    std::vector<Edge> active, bucket, next;
    active.reserve(edges.size());
    bucket.reserve(edges.size());
    next.reserve(edges.size());
    int first = -1;
    int last = -1;
    for (int i = 0; i < height; ++i) {
        bucket.clear();
        for (const Edge &e : edges)
            if (e.y0 == i)
                insertSorted(bucket, e);
        for (const Edge &e : bucket)
            insertSorted(active, e);
        if (active.empty())
            continue;
        if (first < 0)
            first = i;
        last = i;
        for (size_t p = 0; p + 1 < active.size(); ++p) {
            const Edge &q = active[p];
            const Edge &r = active[p + 1];
            double s[3] = {0, 0, 0};
            if (r.x != q.x) {
                const double dx = double(r.x) - double(q.x);
                for (int k = 0; k < 3; ++k)
                    s[k] = limitStep((double(r.c[k]) - double(q.c[k])) / dx);
                // The first two steps are kept in single precision, the third in double.
                s[0] = float(s[0]);
                s[1] = float(s[1]);
            }
            const int kq = int(q.x);
            const int kr = int(r.x);
            double v[3] = {q.c[0], q.c[1], q.c[2]};
            for (int k = kq; k < kr; ++k) {
                if (k >= 0 && k < width) {
                    uint8_t *px = pixel(i, k);
                    for (int ch = 0; ch < 3; ++ch)
                        px[ch] = lowByteOf(v[ch]);
                }
                for (int ch = 0; ch < 3; ++ch)
                    v[ch] += s[ch];
            }
            if (p == 0 && kq >= 0) {
                double w[3] = {q.c[0], q.c[1], q.c[2]};
                for (int k = kq; k >= 0; --k) {
                    if (k < width) {
                        uint8_t *px = pixel(i, k);
                        for (int ch = 0; ch < 3; ++ch)
                            px[ch] = clampedByteOf(w[ch]);
                    }
                    for (int ch = 0; ch < 3; ++ch)
                        w[ch] -= s[ch];
                }
            }
            if (p + 2 == active.size() && kr < width) {
                double w[3] = {r.c[0], r.c[1], r.c[2]};
                for (int k = kr; k < width; ++k) {
                    if (k >= 0) {
                        uint8_t *px = pixel(i, k);
                        for (int ch = 0; ch < 3; ++ch)
                            px[ch] = clampedByteOf(w[ch]);
                    }
                    for (int ch = 0; ch < 3; ++ch)
                        w[ch] += s[ch];
                }
            }
        }
        next.clear();
        for (Edge e : active) {
            if (i >= e.yMax)
                continue;
            e.x += e.xStep;
            for (int k = 0; k < 3; ++k)
                e.c[k] += e.cStep[k];
            next.push_back(e);
        }
        // Sorted again by x, equal ones keeping their order (insertion sort of at most four).
        for (size_t k = 1; k < next.size(); ++k)
            for (size_t m = k; m > 0 && next[m].x < next[m - 1].x; --m)
                std::swap(next[m], next[m - 1]);
        active.swap(next);
    }
    if (first < 0)
        return;
    // Rows above the first and below the last drawn row repeat their neighbour; a copy that would
    // come from outside the image is left out.
    if (first + 1 < height)
        for (int r = 0; r <= first; ++r)
            std::copy(pixel(first + 1, 0), pixel(first + 1, 0) + stride, pixel(r, 0));
    if (last - 1 >= 0)
        for (int r = last; r < height; ++r)
            std::copy(pixel(last - 1, 0), pixel(last - 1, 0) + stride, pixel(r, 0));
}

namespace {

// Each byte of the pixel at px becomes the mean (truncated) of that byte over its 3 x 3
// neighbourhood as it stands, in an image of `stride` bytes a row.
inline void smoothPixel(uint8_t *px, size_t stride)
{
    const uint8_t *above = px - stride;
    const uint8_t *below = px + stride;
    for (int ch = 0; ch < 3; ++ch) {
        const int sum = above[ch - 3] + above[ch] + above[ch + 3] + px[ch - 3] + px[ch] + px[ch + 3]
                        + below[ch - 3] + below[ch] + below[ch + 3];
        px[ch] = uint8_t(sum / 9);
    }
}

} // namespace

namespace {

// smoothed[j] = 1 for the background pixels of a row (label 0) with a label of 1 or more in
// their 3 x 3 neighbourhood, columns 1 .. width - 2; 0 elsewhere. `column` is scratch: the OR of
// the labels of the row above, the row and the row below. Plain loops, which become vector code.
void markSmoothedPixels(const uint8_t *__restrict above, const uint8_t *__restrict here,
                        const uint8_t *__restrict below, int width, uint8_t *__restrict column,
                        uint8_t *__restrict smoothed)
{
    for (int j = 0; j < width; ++j)
        column[j] = above[j] | here[j] | below[j];
    smoothed[0] = 0;
    smoothed[width - 1] = 0;
    for (int j = 1; j + 1 < width; ++j)
        smoothed[j] = uint8_t((here[j] == 0) & ((column[j - 1] | column[j] | column[j + 1]) != 0));
}

} // namespace

namespace {

// One row of the picture: the pixels inside the shape (label above 0) take their converted
// colour, the others the background's (a row of pixels too).
PHOTODEC_ALWAYS_INLINE void composeRowBody(const uint8_t *__restrict labels, const uint8_t *__restrict red,
                const uint8_t *__restrict green, const uint8_t *__restrict blue,
                const uint8_t *__restrict background, int width, uint8_t *__restrict px)
{
    for (int j = 0; j < width; ++j) {
        const bool inside = labels[j] != 0;
        px[3 * j] = inside ? red[j] : background[3 * j];
        px[3 * j + 1] = inside ? green[j] : background[3 * j + 1];
        px[3 * j + 2] = inside ? blue[j] : background[3 * j + 2];
    }
}

#if defined(__clang__) || (defined(__GNUC__) && __GNUC__ >= 12)
typedef uint8_t Bytes16 __attribute__((vector_size(16)));

PHOTODEC_ALWAYS_INLINE Bytes16 load16(const uint8_t *p)
{
    Bytes16 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Sixteen pixels a step: the red, green and blue bytes interleaved by byte shuffles (a compiler
// does not vectorise the interleaving loop on its own), then each byte chosen by its pixel's
// label. The same bytes as composeRowBody.
PHOTODEC_ALWAYS_INLINE void composeRowShuffled(const uint8_t *labels, const uint8_t *red, const uint8_t *green,
                                               const uint8_t *blue, const uint8_t *background, int width,
                                               uint8_t *px)
{
    int j = 0;
    for (; j + 16 <= width; j += 16) {
        const Bytes16 r = load16(red + j), g = load16(green + j), b = load16(blue + j);
        const Bytes16 inside = (Bytes16)(load16(labels + j) != 0);
        // Output bytes 0-15, 16-31 and 32-47 of the sixteen pixels: red and green first, the blue
        // bytes put in their places by a second shuffle (index 0 marks a place still to fill).
        const Bytes16 rg0 = __builtin_shufflevector(r, g, 0, 16, 0, 1, 17, 0, 2, 18, 0, 3, 19, 0, 4, 20, 0, 5);
        const Bytes16 rg1 = __builtin_shufflevector(r, g, 21, 0, 6, 22, 0, 7, 23, 0, 8, 24, 0, 9, 25, 0, 10, 26);
        const Bytes16 rg2 = __builtin_shufflevector(r, g, 0, 11, 27, 0, 12, 28, 0, 13, 29, 0, 14, 30, 0, 15, 31, 0);
        const Bytes16 rgb[3] = {
            __builtin_shufflevector(rg0, b, 0, 1, 16, 3, 4, 17, 6, 7, 18, 9, 10, 19, 12, 13, 20, 15),
            __builtin_shufflevector(rg1, b, 0, 21, 2, 3, 22, 5, 6, 23, 8, 9, 24, 11, 12, 25, 14, 15),
            __builtin_shufflevector(rg2, b, 26, 1, 2, 27, 4, 5, 28, 7, 8, 29, 10, 11, 30, 13, 14, 31)};
        // Each pixel's label, three times.
        const Bytes16 mask[3] = {
            __builtin_shufflevector(inside, inside, 0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5),
            __builtin_shufflevector(inside, inside, 5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10),
            __builtin_shufflevector(inside, inside, 10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15,
                                    15)};
        for (int k = 0; k < 3; ++k) {
            const Bytes16 bg = load16(background + 3 * size_t(j) + 16 * size_t(k));
            const Bytes16 out = (rgb[k] & mask[k]) | (bg & ~mask[k]);
            std::memcpy(px + 3 * size_t(j) + 16 * size_t(k), &out, sizeof out);
        }
    }
    composeRowBody(labels + j, red + j, green + j, blue + j, background + 3 * size_t(j), width - j,
                   px + 3 * size_t(j));
}
#else
PHOTODEC_ALWAYS_INLINE void composeRowShuffled(const uint8_t *labels, const uint8_t *red, const uint8_t *green,
                                               const uint8_t *blue, const uint8_t *background, int width,
                                               uint8_t *px)
{
    composeRowBody(labels, red, green, blue, background, width, px);
}
#endif

// The byte shuffles need SSSE3 to be single instructions.
PHOTODEC_AVX2 void composeRowAvx2(const uint8_t *labels, const uint8_t *red, const uint8_t *green,
                                  const uint8_t *blue, const uint8_t *background, int width, uint8_t *px)
{
    composeRowShuffled(labels, red, green, blue, background, width, px);
}

void composeRow(const uint8_t *labels, const uint8_t *red, const uint8_t *green, const uint8_t *blue,
                const uint8_t *background, int width, uint8_t *px)
{
    if (hasAvx2())
        composeRowAvx2(labels, red, green, blue, background, width, px);
    else
        composeRowBody(labels, red, green, blue, background, width, px);
}

} // namespace

void composeWltImage(DecoderState &state, std::vector<uint8_t> &rows)
{
    const int width = state.width;
    const int height = state.height;
    const int wp = state.paddedWidth;
    const size_t stride = size_t(width) * 3;
    std::vector<uint8_t> &gradient = state.gradientImage;
    if (state.gradientFlag) {
        ControlPoint points[4];
        int count = 0;
        for (int i = 0; i < 4; ++i) {
            const ControlPoint &p = state.controlPoints[i];
            if (i < 3 && p.x == 0 && p.y == 0)
                continue;
            points[count++] = p;
        }
        gradient.assign(stride * size_t(height), 0);
        renderGradient(gradient.data(), width, height, points, count);
    }

    const size_t base = rows.size();
    rows.resize(base + stride * size_t(height));
    uint8_t *image = rows.data() + base;
    const uint8_t *yPlane = state.planes[0].outputPlane.data();
    const uint8_t *cbPlane = state.planes[1].outputPlane.data();
    const uint8_t *crPlane = state.planes[2].outputPlane.data();
    const uint8_t *labels = state.regionLabels.data();
    // Each row is converted whole; then every byte of the row is chosen from the conversion or
    // from the background by its pixel's label. A plain loop without a branch per pixel, which
    // becomes vector code: a branch and three byte stores per pixel took more than the conversion.
    std::vector<uint8_t> &converted = state.convertedRow;
    converted.resize(size_t(width) * 3 + (state.gradientFlag ? 0 : stride));
    uint8_t *red = converted.data();
    uint8_t *green = red + width;
    uint8_t *blue = green + width;
    // Without a gradient, every row's background is the one colour: a row of it is made once.
    uint8_t *plainBackground = blue + width;
    if (!state.gradientFlag)
        for (int j = 0; j < width; ++j)
            std::memcpy(plainBackground + size_t(j) * 3, state.backgroundColour, 3);
    for (int i = 0; i < height; ++i) {
        const size_t at = size_t(i) * size_t(wp);
        // Only the pixels from the row's first to its last inside the shape are converted: the
        // others take the background, whatever their converted colour would be.
        const uint8_t *rowLabels = labels + at;
        int first = 0;
        while (first < width && rowLabels[first] == 0)
            ++first;
        int end = width;
        while (end > first && rowLabels[end - 1] == 0)
            --end;
        if (first < end)
            convertRow(yPlane + at + first, cbPlane + at + first, crPlane + at + first, end - first, red + first,
                       green + first, blue + first);
        const uint8_t *background = state.gradientFlag ? gradient.data() + size_t(i) * stride : plainBackground;
        composeRow(labels + at, red, green, blue, background, width, image + size_t(i) * stride);
    }

    // Background pixels next to the shape become the mean of their 3 x 3 neighbourhood, in scan
    // order, so each one already sees its smoothed left and upper neighbours. Which pixels these
    // are depends on the labels only, so each row's are marked first.
    std::vector<uint8_t> &marks = state.convertedRow; // the converted row is no longer needed
    marks.resize(size_t(width) * 2);
    uint8_t *column = marks.data();
    uint8_t *smoothed = column + width;
    for (int i = 1; i + 1 < height; ++i) {
        const uint8_t *above = labels + size_t(i - 1) * size_t(wp);
        markSmoothedPixels(above, above + wp, above + 2 * wp, width, column, smoothed);
        uint8_t *row = image + size_t(i) * stride;
        for (int j = 1; j + 1 < width; ++j) {
            // Most of a row has nothing to smooth: step over eight unmarked pixels at a time.
            uint64_t eight;
            if (j + 8 <= width && (std::memcpy(&eight, smoothed + j, 8), eight == 0)) {
                j += 7;
                continue;
            }
            if (smoothed[j])
                smoothPixel(row + size_t(j) * 3, stride);
        }
    }
}

void composeGreyImage(const DecoderState &state, std::vector<uint8_t> &rows)
{
    const int width = state.width;
    const int height = state.height;
    const size_t base = rows.size();
    rows.resize(base + size_t(width) * 3 * size_t(height));
    uint8_t *out = rows.data() + base;
    // The output samples are the clamped values of the plane inside the shape and 0 outside it,
    // which is exactly what the transform leaves outside the shape.
    const uint8_t *plane = state.planes[0].outputPlane.data();
    for (int i = 0; i < height; ++i) {
        const uint8_t *src = plane + size_t(i) * size_t(state.paddedWidth);
        for (int j = 0; j < width; ++j) {
            *out++ = src[j];
            *out++ = src[j];
            *out++ = src[j];
        }
    }
}

} // namespace photodec
