#include "transform.h"

#include <algorithm>
#include <cmath>

namespace photodec {

namespace {

// Splits one line of even length into its low half (even positions) and high half (odd ones). A
// lone sample of label 1 at an odd position moves into the low half when its place there is free
// and leaves a marker in the high half.
void splitLine(const uint8_t *in, uint8_t *out, int length, bool columnDirection)
{
    const int h = length / 2;
    for (int k = 0; k < h; ++k) {
        out[k] = in[2 * k];
        out[h + k] = in[2 * k + 1];
    }
    for (int j = 0; j < length; ++j) {
        if (in[j] != 1 || (j > 0 && in[j - 1] == 1) || (j + 1 < length && in[j + 1] == 1))
            continue;
        const int lo = j >> 1;
        if (!columnDirection) {
            if (out[lo] == 0) {
                out[lo] = 1;
                out[h + lo] = kMovedInRow;
            }
        } else if (out[lo] == 0) {
            out[h + lo] = kMovedInColumn;
            out[lo] = 1;
        } else if (out[lo] == kMovedInRow) {
            out[h + lo] = kMovedInBoth;
            out[lo] = 1;
        }
    }
}

// Rounds half away from zero; the conversion truncates toward zero like trunc().
template <typename T>
inline T roundScaled(T v, double factor)
{
    const double x = double(v) * factor;
    return T(x >= 0 ? x + 0.5 : x - 0.5);
}

constexpr double kLowScale = 0.7071;
constexpr double kHighScale = 1.4142;

// One run of n >= 2 samples, as inverseLifting53. Each step is the 5/3 synthesis with the run
// mirrored at both ends, so one loop runs the interior formula while the coefficients are
// scaled on the way in (the scaled values are needed nowhere else); only the ends differ.
template <typename T, bool Scale>
void liftRunOf(T *out, const T *lo, const T *hi, int parity, int n)
{
    auto L = [lo](int k) { return Scale ? roundScaled(lo[k], kLowScale) : lo[k]; };
    auto H = [hi](int k) { return Scale ? roundScaled(hi[k], kHighScale) : hi[k]; };
    const int evenCount = (n + 1) / 2;
    const int oddCount = n / 2;
    if (parity == 0) {
        // Lows at even positions: lo[k] - floor((hi[k - 1] + hi[k] + 2) / 4); highs between
        // them: hi[k] + floor((even[k] + even[k + 1]) / 2).
        T hPrev = H(0);
        T ePrev = L(0) - ((hPrev + 1) >> 1);
        out[0] = ePrev;
        for (int k = 1; k < oddCount; ++k) {
            const T h = H(k);
            const T e = L(k) - ((hPrev + h + 2) >> 2);
            out[2 * k - 1] = hPrev + ((ePrev + e) >> 1);
            out[2 * k] = e;
            hPrev = h;
            ePrev = e;
        }
        if (evenCount > oddCount) {
            const T e = L(oddCount) - ((hPrev + 1) >> 1);
            out[2 * oddCount - 1] = hPrev + ((ePrev + e) >> 1);
            out[2 * oddCount] = e;
        } else {
            out[n - 1] = hPrev + ePrev;
        }
        return;
    }
    // Parity 1: highs at even positions, the lows between them.
    const T h0 = H(0);
    T hPrev = evenCount > 1 ? H(1) : h0;
    T oPrev = L(0) - ((h0 + hPrev + 2) >> 2);
    out[0] = h0 + oPrev;
    out[1] = oPrev;
    for (int k = 1; k < oddCount; ++k) {
        const T hNext = k + 1 < evenCount ? H(k + 1) : hPrev;
        const T o = L(k) - ((hPrev + hNext + 2) >> 2);
        out[2 * k] = hPrev + ((oPrev + o) >> 1);
        out[2 * k + 1] = o;
        oPrev = o;
        hPrev = hNext;
    }
    if (evenCount > oddCount)
        out[2 * oddCount] = hPrev + oPrev;
}

template <typename T>
inline void liftRun(T *out, const T *lo, const T *hi, int parity, int n)
{
    if (n == 1)
        out[0] = roundScaled(lo[0], kLowScale);
    else if (n == 2)
        liftRunOf<T, false>(out, lo, hi, parity, n);
    else if (n > 2)
        liftRunOf<T, true>(out, lo, hi, parity, n);
}

// The mask of one line one level up: each low and high entry pair becomes the entries 2k and
// 2k + 1, and the markers give back the samples the split moved.
void mergeLineMask(const uint8_t *m, int length, bool columnDirection, uint8_t *mask)
{
    const int h = length / 2;
    for (int k = 0; k < h; ++k) {
        const uint8_t hv = m[h + k];
        if (columnDirection && hv == kMovedInColumn) {
            mask[2 * k] = 0;
            mask[2 * k + 1] = 1;
        } else if (columnDirection && hv == kMovedInBoth) {
            mask[2 * k] = kMovedInRow;
            mask[2 * k + 1] = 1;
        } else if (!columnDirection && hv == kMovedInRow) {
            mask[2 * k] = 0;
            mask[2 * k + 1] = 1;
        } else {
            mask[2 * k] = m[k];
            mask[2 * k + 1] = hv;
        }
    }
}

} // namespace

void splitLabels(uint8_t *labels, int rows, int columns, int levels)
{
    std::vector<uint8_t> in(size_t(std::max(rows, columns)));
    std::vector<uint8_t> out(in.size());
    for (int i = 1; i <= levels; ++i) {
        const int r = rows >> (i - 1);
        const int c = columns >> (i - 1);
        for (int y = 0; y < r; ++y) {
            uint8_t *line = labels + size_t(y) * size_t(columns);
            splitLine(line, out.data(), c, false);
            std::copy(out.begin(), out.begin() + c, line);
        }
        for (int x = 0; x < c; ++x) {
            for (int y = 0; y < r; ++y)
                in[size_t(y)] = labels[size_t(y) * size_t(columns) + size_t(x)];
            splitLine(in.data(), out.data(), r, true);
            for (int y = 0; y < r; ++y)
                labels[size_t(y) * size_t(columns) + size_t(x)] = out[size_t(y)];
        }
    }
}

void inverseLifting53(int64_t *out, int64_t *lo, int64_t *hi, int parity, int n)
{
    // The scaling is applied in place as well, as callers of a single run may expect.
    liftRun(out, lo, hi, parity, n);
    if (n > 2) {
        const int lows = parity ? n / 2 : (n + 1) / 2;
        const int highs = n - lows;
        for (int k = 0; k < lows; ++k)
            lo[k] = roundScaled(lo[k], kLowScale);
        for (int k = 0; k < highs; ++k)
            hi[k] = roundScaled(hi[k], kHighScale);
    }
}

SynthesisPlan::SynthesisPlan(const uint8_t *regionLabels, int rows, int columns, int levels)
    : m_rows(rows), m_columns(columns), m_levels(levels)
{
    const size_t size = size_t(rows) * size_t(columns);
    std::vector<uint8_t> m(size);
    for (size_t i = 0; i < size; ++i)
        m[i] = regionLabels[i] > 0 ? 1 : 0;
    splitLabels(m.data(), rows, columns, levels);
    m_inside.resize(size);
    for (size_t i = 0; i < size; ++i)
        m_inside[i] = m[i] > 0;

    // Follow the mask up through the levels once; the runs it gives are the same for every plane.
    const size_t longest = size_t(std::max(rows, columns));
    std::vector<uint8_t> line(longest), mask(longest);
    for (int l = levels; l >= 1; --l) {
        const int r = rows >> (l - 1);
        const int c = columns >> (l - 1);
        for (int direction = 0; direction < 2; ++direction) {
            const bool columnDirection = direction == 0;
            Pass pass;
            pass.columnDirection = columnDirection;
            pass.lineCount = columnDirection ? c : r;
            pass.lineLength = columnDirection ? r : c;
            pass.runBegin.reserve(size_t(pass.lineCount) + 1);
            const size_t step = columnDirection ? size_t(columns) : 1;
            for (int li = 0; li < pass.lineCount; ++li) {
                pass.runBegin.push_back(uint32_t(m_runs.size()));
                const size_t first = columnDirection ? size_t(li) : size_t(li) * size_t(columns);
                const int length = pass.lineLength;
                for (int k = 0; k < length; ++k)
                    line[size_t(k)] = m[first + size_t(k) * step];
                mergeLineMask(line.data(), length, columnDirection, mask.data());
                const int h = length / 2;
                int j = 0;
                while (j < length) {
                    if (mask[size_t(j)] != 1) {
                        ++j;
                        continue;
                    }
                    int n = 1;
                    while (j + n < length && mask[size_t(j + n)] == 1)
                        ++n;
                    Run run;
                    run.start = uint16_t(j);
                    run.length = uint16_t(n);
                    run.lo = uint16_t(n == 1 ? (j >> 1) : ((j + 1) >> 1));
                    run.hi = uint16_t(h + (j >> 1));
                    m_runs.push_back(run);
                    j += n;
                }
                for (int k = 0; k < length; ++k)
                    m[first + size_t(k) * step] = mask[size_t(k)];
            }
            pass.runBegin.push_back(uint32_t(m_runs.size()));
            m_passes.push_back(std::move(pass));
        }
    }
}

template <typename T>
void SynthesisPlan::run(const int32_t *coefficients, int width, int height, uint8_t *samples) const
{
    const size_t size = size_t(m_rows) * size_t(m_columns);
    std::vector<T> x(size);
    for (size_t i = 0; i < size; ++i)
        x[i] = m_inside[i] ? T(coefficients[i]) : T(0);

    // Columns are gathered eight at a time, so that the plane is walked row by row.
    constexpr size_t kBlock = 8;
    const size_t longest = size_t(std::max(m_rows, m_columns));
    std::vector<T> lines(longest * kBlock), out(longest);
    auto synthesise = [&](const Pass &pass, size_t line, T *in, T *result) {
        const size_t length = size_t(pass.lineLength);
        const uint32_t runEnd = pass.runBegin[line + 1];
        uint32_t ri = pass.runBegin[line];
        if (ri == runEnd) {
            std::fill(result, result + length, T(0));
            return;
        }
        std::fill(out.begin(), out.begin() + std::ptrdiff_t(length), T(0));
        for (; ri < runEnd; ++ri) {
            const Run &r = m_runs[ri];
            liftRun(out.data() + r.start, in + r.lo, in + r.hi, r.start & 1, r.length);
        }
        std::copy(out.begin(), out.begin() + std::ptrdiff_t(length), result);
    };
    for (const Pass &pass : m_passes) {
        const size_t length = size_t(pass.lineLength);
        if (!pass.columnDirection) {
            for (size_t li = 0; li < size_t(pass.lineCount); ++li) {
                T *line = x.data() + li * size_t(m_columns);
                synthesise(pass, li, line, line);
            }
            continue;
        }
        const size_t stride = size_t(m_columns);
        for (size_t c0 = 0; c0 < size_t(pass.lineCount); c0 += kBlock) {
            const size_t block = std::min(kBlock, size_t(pass.lineCount) - c0);
            for (size_t k = 0; k < length; ++k)
                for (size_t b = 0; b < block; ++b)
                    lines[b * longest + k] = x[k * stride + c0 + b];
            for (size_t b = 0; b < block; ++b) {
                T *line = lines.data() + b * longest;
                synthesise(pass, c0 + b, line, line);
            }
            for (size_t k = 0; k < length; ++k)
                for (size_t b = 0; b < block; ++b)
                    x[k * stride + c0 + b] = lines[b * longest + k];
        }
    }
    for (int y = 0; y < height; ++y) {
        const T *src = x.data() + size_t(y) * size_t(m_columns);
        uint8_t *dst = samples + size_t(y) * size_t(m_columns);
        for (int c = 0; c < width; ++c)
            dst[c] = uint8_t(std::min<T>(std::max<T>(src[c], 0), 255));
    }
}

void SynthesisPlan::apply(const int32_t *coefficients, int width, int height, uint8_t *samples) const
{
    // One level of the synthesis makes the values at most about eight times larger; when the
    // coefficients are small enough for every level to stay within 32 bits, use them.
    int64_t largest = 0;
    const size_t size = size_t(m_rows) * size_t(m_columns);
    for (size_t i = 0; i < size; ++i)
        if (m_inside[i])
            largest = std::max<int64_t>(largest, coefficients[i] < 0 ? -int64_t(coefficients[i])
                                                                     : int64_t(coefficients[i]));
    const double bound = double(largest + 16) * std::pow(9.0, m_levels);
    if (bound < double(1 << 30))
        run<int32_t>(coefficients, width, height, samples);
    else
        run<int64_t>(coefficients, width, height, samples);
}

void inverseTransformPlane(const int32_t *coefficients, const uint8_t *regionLabels, int rows,
                           int columns, int levels, int width, int height, uint8_t *samples)
{
    SynthesisPlan(regionLabels, rows, columns, levels).apply(coefficients, width, height, samples);
}

} // namespace photodec
