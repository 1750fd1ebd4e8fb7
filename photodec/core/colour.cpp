#include "colour.h"

#include <algorithm>
#include <cmath>

namespace photodec {

namespace {

inline uint8_t clampByte(int v)
{
    return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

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

// The products of the conversion for each chroma byte, computed once exactly as the per-pixel
// expressions would compute them.
//
// The integer tables give the same bytes without floating point. R = trunc(Y + 1.402 (Cr - 128))
// is Y + floor(1.402 (Cr - 128)) whenever that is not negative (the product is an integer only for
// Cr = 128, where it is exactly 0, and otherwise lies at least 0.001 from one, far more than the
// rounding of the double evaluation), and a negative value clamps to 0 either way; B likewise.
// For G the exact value is Y - (34414 (Cb - 128) + 71414 (Cr - 128)) / 100000: when that fraction
// is not an integer it lies at least 0.00001 from one and the floor gives the byte; when it is an
// integer the double evaluation may land on either side of it, so it is done as written.
constexpr int kGUnitsOffset = 200;

struct ColourTables {
    double crToR[256];
    double cbToG[256];
    double crToG[256];
    double cbToB[256];
    int floorCrToR[256];
    int floorCbToB[256];
    // -34414 (Cb - 128) and -71414 (Cr - 128), in units of 0.00001; the Cb table adds 200 whole
    // units, so that the sum is never negative (the two terms are at least -4370578 and
    // -9069578) and the floor is a plain unsigned division.
    int cbToGUnits[256];
    int crToGUnits[256];
    ColourTables()
    {
        auto floorDiv = [](int n, int d) { return n / d - (n % d < 0 ? 1 : 0); };
        for (int i = 0; i < 256; ++i) {
            crToR[i] = 1.402 * (i - 128);
            cbToG[i] = 0.34414 * (i - 128);
            crToG[i] = 0.71414 * (i - 128);
            cbToB[i] = 1.772 * (i - 128);
            floorCrToR[i] = floorDiv(1402 * (i - 128), 1000);
            floorCbToB[i] = floorDiv(1772 * (i - 128), 1000);
            cbToGUnits[i] = -34414 * (i - 128) + kGUnitsOffset * 100000;
            crToGUnits[i] = -71414 * (i - 128);
        }
    }
};

const ColourTables &colourTables()
{
    static const ColourTables tables;
    return tables;
}

inline uint8_t clampToByte(int v)
{
    return uint8_t(std::min(std::max(v, 0), 255));
}

inline void convert(const ColourTables &t, int y, uint8_t cb, uint8_t cr, uint8_t *rgb)
{
    rgb[0] = clampToByte(y + t.floorCrToR[cr]);
    const uint32_t units = uint32_t(t.cbToGUnits[cb] + t.crToGUnits[cr]);
    const uint32_t whole = units / 100000;
    if (units != whole * 100000)
        rgb[1] = clampToByte(y + int(whole) - kGUnitsOffset);
    else
        rgb[1] = clampToByte(int(y - t.cbToG[cb] - t.crToG[cr]));
    rgb[2] = clampToByte(y + t.floorCbToB[cb]);
}

} // namespace

void ycbcrToRgb(int y, int cb, int cr, uint8_t *rgb)
{
    if (cb >= 0 && cb < 256 && cr >= 0 && cr < 256) {
        convert(colourTables(), y, uint8_t(cb), uint8_t(cr), rgb);
        return;
    }
    rgb[0] = clampByte(int(y + 1.402 * (cr - 128)));
    rgb[1] = clampByte(int(y - 0.34414 * (cb - 128) - 0.71414 * (cr - 128)));
    rgb[2] = clampByte(int(y + 1.772 * (cb - 128)));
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
    const ColourTables &tables = colourTables();
    for (int i = 0; i < height; ++i) {
        for (int j = 0; j < width; ++j) {
            const size_t idx = size_t(i) * size_t(wp) + size_t(j);
            uint8_t *px = image + size_t(i) * stride + size_t(j) * 3;
            if (labels[idx] != 0) {
                convert(tables, yPlane[idx], cbPlane[idx], crPlane[idx], px);
            } else if (state.gradientFlag) {
                std::copy_n(gradient.data() + size_t(i) * stride + size_t(j) * 3, 3, px);
            } else {
                std::copy_n(state.backgroundColour, 3, px);
            }
        }
    }

    // Background pixels next to the shape become the mean of their 3 x 3 neighbourhood, in scan
    // order, so each one already sees its smoothed left and upper neighbours. Whether a pixel is
    // next to the shape depends on the labels only: `column` holds, for each column, the OR of
    // the labels of the row above, the row and the row below.
    std::vector<uint8_t> column(size_t(std::max(width, 0)));
    for (int i = 1; i + 1 < height; ++i) {
        const uint8_t *above = labels + size_t(i - 1) * size_t(wp);
        const uint8_t *here = above + wp;
        const uint8_t *below = here + wp;
        for (int j = 0; j < width; ++j)
            column[size_t(j)] = above[j] | here[j] | below[j];
        for (int j = 1; j + 1 < width; ++j) {
            if (here[j] != 0)
                continue;
            if ((column[size_t(j - 1)] | column[size_t(j)] | column[size_t(j + 1)]) == 0)
                continue;
            for (int ch = 0; ch < 3; ++ch) {
                int sum = 0;
                for (int di = -1; di <= 1; ++di)
                    for (int dj = -1; dj <= 1; ++dj)
                        sum += image[size_t(i + di) * stride + size_t(j + dj) * 3 + size_t(ch)];
                image[size_t(i) * stride + size_t(j) * 3 + size_t(ch)] = uint8_t(sum / 9);
            }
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
