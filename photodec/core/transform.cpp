#include "transform.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace photodec {

namespace {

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
// mirrored at both ends, so the loops run the interior formula over whole arrays (which the
// compiler turns into vector code) and only the ends are written out. `scratch` holds 2n values.
template <typename T, bool Scale>
void liftRunOf(T *out, const T *lo, const T *hi, int parity, int n, T *scratch)
{
    const int evenCount = (n + 1) / 2;
    const int oddCount = n / 2;
    const int lowCount = parity ? oddCount : evenCount;
    const int highCount = parity ? evenCount : oddCount;
    T *l = scratch;
    T *h = scratch + lowCount;
    T *lifted = h + highCount; // lows after the first step, indexed like l
    if (Scale) {
        for (int k = 0; k < lowCount; ++k) {
            const double x = double(lo[k]) * kLowScale;
            l[k] = T(x + std::copysign(0.5, x));
        }
        for (int k = 0; k < highCount; ++k) {
            const double x = double(hi[k]) * kHighScale;
            h[k] = T(x + std::copysign(0.5, x));
        }
    } else {
        std::copy(lo, lo + lowCount, l);
        std::copy(hi, hi + highCount, h);
    }
    if (parity == 0) {
        // Lows: l[k] - floor((h[k - 1] + h[k] + 2) / 4), h mirrored at both ends; then the highs
        // between them: h[k] + floor((lows[k] + lows[k + 1]) / 2), the last low mirrored.
        lifted[0] = l[0] - ((h[0] + 1) >> 1);
        for (int k = 1; k < highCount; ++k)
            lifted[k] = l[k] - ((h[k - 1] + h[k] + 2) >> 2);
        if (evenCount > highCount)
            lifted[evenCount - 1] = l[evenCount - 1] - ((h[highCount - 1] + 1) >> 1);
        const int inner = std::min(oddCount, evenCount - 1);
        for (int k = 0; k < inner; ++k) {
            out[2 * k] = lifted[k];
            out[2 * k + 1] = h[k] + ((lifted[k] + lifted[k + 1]) >> 1);
        }
        if (oddCount == evenCount) {
            out[n - 2] = lifted[evenCount - 1];
            out[n - 1] = h[oddCount - 1] + lifted[evenCount - 1];
        } else {
            out[n - 1] = lifted[evenCount - 1];
        }
        return;
    }
    // Parity 1: highs at even positions, the lows between them.
    for (int k = 0; k + 1 < highCount && k < oddCount; ++k)
        lifted[k] = l[k] - ((h[k] + h[k + 1] + 2) >> 2);
    if (oddCount == highCount)
        lifted[oddCount - 1] = l[oddCount - 1] - ((h[highCount - 1] + 1) >> 1);
    out[0] = h[0] + lifted[0];
    out[1] = lifted[0];
    for (int k = 1; k < oddCount; ++k) {
        out[2 * k] = h[k] + ((lifted[k - 1] + lifted[k]) >> 1);
        out[2 * k + 1] = lifted[k];
    }
    if (evenCount > oddCount)
        out[n - 1] = h[evenCount - 1] + lifted[oddCount - 1];
}

template <typename T>
inline void liftRun(T *out, const T *lo, const T *hi, int parity, int n, T *scratch)
{
    if (n == 1)
        out[0] = roundScaled(lo[0], kLowScale);
    else if (n == 2)
        liftRunOf<T, false>(out, lo, hi, parity, n, scratch);
    else if (n > 2)
        liftRunOf<T, true>(out, lo, hi, parity, n, scratch);
}

} // namespace

void splitLabels(uint8_t *labels, int rows, int columns, int levels)
{
    SynthesisPlan::splitAndRecord(labels, rows, columns, levels, nullptr);
}

void inverseLifting53(int64_t *out, int64_t *lo, int64_t *hi, int parity, int n)
{
    // The scaling is applied in place as well, as callers of a single run may expect.
    std::vector<int64_t> scratch(size_t(n > 0 ? 2 * n : 0));
    liftRun(out, lo, hi, parity, n, scratch.data());
    if (n > 2) {
        const int lows = parity ? n / 2 : (n + 1) / 2;
        const int highs = n - lows;
        for (int k = 0; k < lows; ++k)
            lo[k] = roundScaled(lo[k], kLowScale);
        for (int k = 0; k < highs; ++k)
            hi[k] = roundScaled(hi[k], kHighScale);
    }
}

// Splits one line of even length into its low half (even positions) and high half (odd ones). A
// lone sample of label 1 at an odd position moves into the low half when its place there is free
// and leaves a marker in the high half. The runs of label 1 of the line before the split are the
// runs that the synthesis of this line lifts: it merges the halves back into exactly this line.
void SynthesisPlan::splitLine(const uint8_t *in, uint8_t *out, int length, bool columnDirection,
                              SynthesisPlan *plan)
{
    const int h = length / 2;
    for (int k = 0; k < h; ++k) {
        out[k] = in[2 * k];
        out[h + k] = in[2 * k + 1];
    }
    int j = 0;
    while (j < length) {
        const void *one = std::memchr(in + j, 1, size_t(length - j));
        if (!one)
            break;
        j = int(static_cast<const uint8_t *>(one) - in);
        int n = 1;
        // Inside the shape the runs are long: step over eight samples of label 1 at a time.
        constexpr uint64_t kAllOnes = 0x0101010101010101ull;
        uint64_t word;
        while (j + n + 8 <= length && (std::memcpy(&word, in + j + n, 8), word == kAllOnes))
            n += 8;
        while (j + n < length && in[j + n] == 1)
            ++n;
        if (plan) {
            Run run;
            run.start = uint16_t(j);
            run.length = uint16_t(n);
            run.lo = uint16_t(n == 1 ? (j >> 1) : ((j + 1) >> 1));
            run.hi = uint16_t(h + (j >> 1));
            plan->m_runs.push_back(run);
        }
        if (n == 1) {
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
        j += n;
    }
}

void SynthesisPlan::splitAndRecord(uint8_t *labels, int rows, int columns, int levels, SynthesisPlan *plan)
{
    const size_t longest = size_t(std::max(rows, columns));
    std::vector<uint8_t> in(longest), out(longest);
    const size_t stride = size_t(columns);
    auto beginPass = [&](bool columnDirection, int lineCount, int lineLength) {
        if (!plan)
            return;
        Pass pass;
        pass.columnDirection = columnDirection;
        pass.lineCount = lineCount;
        pass.lineLength = lineLength;
        pass.runBegin.reserve(size_t(lineCount) + 1);
        plan->m_passes.push_back(std::move(pass));
    };
    auto beginLine = [&] {
        if (plan)
            plan->m_passes.back().runBegin.push_back(uint32_t(plan->m_runs.size()));
    };
    for (int i = 1; i <= levels; ++i) {
        const int r = rows >> (i - 1);
        const int c = columns >> (i - 1);
        beginPass(false, r, c);
        for (int y = 0; y < r; ++y) {
            beginLine();
            uint8_t *line = labels + size_t(y) * stride;
            splitLine(line, out.data(), c, false, plan);
            std::copy(out.begin(), out.begin() + c, line);
        }
        beginLine();
        beginPass(true, c, r);
        // Plain pointers: a byte store may alias a vector's own pointer, which would make the
        // compiler reload it for every sample.
        uint8_t *const column = in.data();
        const uint8_t *const split = out.data();
        for (int x = 0; x < c; ++x) {
            beginLine();
            for (int y = 0; y < r; ++y)
                column[y] = labels[size_t(y) * stride + size_t(x)];
            splitLine(column, out.data(), r, true, plan);
            for (int y = 0; y < r; ++y)
                labels[size_t(y) * stride + size_t(x)] = split[y];
        }
        beginLine();
    }
    if (plan) {
        // The synthesis runs the passes the other way round: coarsest level first, columns
        // before rows.
        std::reverse(plan->m_passes.begin(), plan->m_passes.end());
        const size_t size = size_t(rows) * stride;
        plan->m_keep.resize(size);
        int32_t *const keep = plan->m_keep.data();
        for (size_t k = 0; k < size; ++k)
            keep[k] = labels[k] > 0 ? -1 : 0;
    }
}

void SynthesisPlan::reset(int rows, int columns, int levels)
{
    m_rows = rows;
    m_columns = columns;
    m_levels = levels;
    m_runs.clear();
    m_passes.clear();
}

SynthesisPlan::SynthesisPlan(const uint8_t *regionLabels, int rows, int columns, int levels)
{
    prepare(regionLabels, rows, columns, levels);
}

void SynthesisPlan::prepare(const uint8_t *regionLabels, int rows, int columns, int levels)
{
    reset(rows, columns, levels);
    const size_t size = size_t(rows) * size_t(columns);
    m_labels.resize(size);
    for (size_t i = 0; i < size; ++i)
        m_labels[i] = regionLabels[i] > 0 ? 1 : 0;
    splitAndRecord(m_labels.data(), rows, columns, levels, this);
}

void SynthesisPlan::prepareSplitting(uint8_t *labels, int rows, int columns, int levels)
{
    reset(rows, columns, levels);
    splitAndRecord(labels, rows, columns, levels, this);
}

template <typename T>
void SynthesisPlan::run(std::vector<T> &x, int width, int height, uint8_t *samples,
                        TransformScratch::Buffers<T> &buffers) const
{
    // Columns are gathered eight at a time, so that the plane is walked row by row.
    constexpr size_t kBlock = 8;
    const size_t longest = size_t(std::max(m_rows, m_columns));
    std::vector<T> &lines = buffers.lines;
    std::vector<T> &out = buffers.out;
    std::vector<T> &scratch = buffers.lift;
    lines.resize(longest * kBlock);
    out.resize(longest * kBlock);
    scratch.resize(3 * longest);
    // A line of zeros stays zeros (the lifting of zeros is zero, and so is every sample outside
    // the runs); such lines are common in the detail bands and are left as they are.
    auto isZero = [](const T *line, size_t length) {
        T any = 0;
        for (size_t k = 0; k < length; ++k)
            any |= line[k];
        return any == T(0);
    };
    // Synthesises one line from `in` into `result` (distinct buffers).
    auto synthesise = [&](const Pass &pass, size_t line, const T *in, T *result) {
        const size_t length = size_t(pass.lineLength);
        const uint32_t runEnd = pass.runBegin[line + 1];
        uint32_t ri = pass.runBegin[line];
        const bool wholeLine = runEnd - ri == 1 && m_runs[ri].start == 0 && m_runs[ri].length == length;
        if (!wholeLine)
            std::fill(result, result + length, T(0));
        for (; ri < runEnd; ++ri) {
            const Run &r = m_runs[ri];
            liftRun(result + r.start, in + r.lo, in + r.hi, r.start & 1, r.length, scratch.data());
        }
    };
    for (const Pass &pass : m_passes) {
        const size_t length = size_t(pass.lineLength);
        if (!pass.columnDirection) {
            for (size_t li = 0; li < size_t(pass.lineCount); ++li) {
                T *line = x.data() + li * size_t(m_columns);
                if (isZero(line, length))
                    continue;
                std::copy(line, line + length, lines.data());
                synthesise(pass, li, lines.data(), line);
            }
            continue;
        }
        const size_t stride = size_t(m_columns);
        for (size_t c0 = 0; c0 < size_t(pass.lineCount); c0 += kBlock) {
            const size_t block = std::min(kBlock, size_t(pass.lineCount) - c0);
            auto gather = [&](auto count) {
                const T *from = x.data() + c0;
                T *to = lines.data();
                for (size_t k = 0; k < length; ++k, from += stride)
                    for (size_t b = 0; b < count; ++b)
                        to[b * longest + k] = from[b];
            };
            auto scatter = [&](auto count) {
                const T *from = out.data();
                T *to = x.data() + c0;
                for (size_t k = 0; k < length; ++k, to += stride)
                    for (size_t b = 0; b < count; ++b)
                        to[b] = from[b * longest + k];
            };
            if (block == kBlock)
                gather(std::integral_constant<size_t, kBlock>());
            else
                gather(block);
            bool changed = false;
            for (size_t b = 0; b < block; ++b) {
                const T *in = lines.data() + b * longest;
                T *result = out.data() + b * longest;
                if (isZero(in, length)) {
                    std::fill(result, result + length, T(0));
                    continue;
                }
                synthesise(pass, c0 + b, in, result);
                changed = true;
            }
            if (!changed)
                continue;
            if (block == kBlock)
                scatter(std::integral_constant<size_t, kBlock>());
            else
                scatter(block);
        }
    }
    for (int y = 0; y < height; ++y) {
        const T *src = x.data() + size_t(y) * size_t(m_columns);
        uint8_t *dst = samples + size_t(y) * size_t(m_columns);
        for (int c = 0; c < width; ++c) {
            const T v = src[c];
            dst[c] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    }
}

void SynthesisPlan::apply(const int32_t *coefficients, int width, int height, uint8_t *samples,
                          TransformScratch &scratch) const
{
    // Only the coefficients where the split labels are inside enter the synthesis. One level of
    // it makes the values at most about eight times larger; when they are small enough for every
    // level to stay within 32 bits, the synthesis runs on 32-bit values. The OR of the magnitudes
    // bounds the largest one from above.
    const size_t size = size_t(m_rows) * size_t(m_columns);
    std::vector<int32_t> &narrow = scratch.narrow.plane;
    narrow.resize(size);
    int32_t *x = narrow.data();
    const int32_t *keep = m_keep.data();
    uint32_t magnitudes = 0;
    for (size_t i = 0; i < size; ++i) {
        const int32_t v = coefficients[i] & keep[i];
        x[i] = v;
        const uint32_t sign = uint32_t(v >> 31);
        magnitudes |= (uint32_t(v) ^ sign) - sign;
    }
    const double bound = (double(magnitudes) + 16) * std::pow(9.0, m_levels);
    if (bound < double(1 << 30)) {
        run<int32_t>(narrow, width, height, samples, scratch.narrow);
        return;
    }
    std::vector<int64_t> &wide = scratch.wide.plane;
    wide.assign(narrow.begin(), narrow.end());
    run<int64_t>(wide, width, height, samples, scratch.wide);
}

void inverseTransformPlane(const int32_t *coefficients, const uint8_t *regionLabels, int rows,
                           int columns, int levels, int width, int height, uint8_t *samples)
{
    TransformScratch scratch;
    SynthesisPlan(regionLabels, rows, columns, levels).apply(coefficients, width, height, samples, scratch);
}

} // namespace photodec
