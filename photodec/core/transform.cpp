#include "transform.h"

#include "inlining.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <endian.h>
#include <type_traits>

namespace photodec {

namespace {

// The lifting's scale factors as the format writes them (not the square roots of 2).
constexpr double kLowScale = 0.7071;
constexpr double kHighScale = 1.4142;

// R(v x factor): the product in double precision, rounded half away from zero. copysign instead
// of a branch on the sign, so that loops of it become vector code; the conversion truncates.
template <typename T>
PHOTODEC_ALWAYS_INLINE T scaled(T v, double factor)
{
    const double x = double(v) * factor;
    return T(x + std::copysign(0.5, x));
}

// The loops over a segment run on to a whole number of vector steps (wholeSteps), reading and
// writing up to kLoopSlack values past the segment's end; the values there are never used. A
// loop that stopped exactly at the end finished with up to seven single steps, and the column
// passes' many short segments spent longer in those than in the vector steps. The scratch lines
// keep the room for this, and the sums that may take in such values wrap instead of overflowing
// (for the values that are used they are the plain sums: no sum of them overflows).
constexpr int kLoopSlack = 8;

PHOTODEC_ALWAYS_INLINE int wholeSteps(int count)
{
    return (count + kLoopSlack - 1) & ~(kLoopSlack - 1);
}

template <typename T>
PHOTODEC_ALWAYS_INLINE T wrappingSum(T a, T b)
{
    using U = typename std::make_unsigned<T>::type;
    return T(U(a) + U(b));
}

// The lifting steps. `>>` is an arithmetic shift (a floor division); Hi - ((1 - right - left) >> 1)
// as the format writes it is Hi + ((left + right) >> 1).
template <typename T>
PHOTODEC_ALWAYS_INLINE T liftedLow(T lo, T highBefore, T highAfter)
{
    return wrappingSum(lo, -(wrappingSum(wrappingSum(highBefore, highAfter), T(2)) >> 2));
}

template <typename T>
PHOTODEC_ALWAYS_INLINE T liftedHigh(T hi, T lowBefore, T lowAfter)
{
    return wrappingSum(hi, wrappingSum(lowBefore, lowAfter) >> 1);
}

// The low coefficients of a segment of n samples from a position of the given parity: the
// samples at even positions, or the one sample (a moved one too) of a segment of one.
PHOTODEC_ALWAYS_INLINE int lowCount(int parity, int n)
{
    return n == 1 ? 1 : parity == 0 ? n - n / 2 : n / 2;
}

} // namespace

// Where a segment's scaled lows and highs and its lifted lows go: each line has room for n / 2 + 1
// values and 2 x kLoopSlack more past them.
template <typename T>
struct SegmentScratch {
    T *lo;
    T *hi;
    T *lifted;
};

namespace {

// One segment of n samples of a line (inverseLifting53): lo and hi hold its low and high
// coefficients, and kLoopSlack more values past them that can be read; out receives the n
// samples. Parity 0: out[0] is a low sample; parity 1: a high one. With OutSlack, out may be
// written up to 2 x kLoopSlack values past the segment too.
template <bool OutSlack, typename T>
PHOTODEC_ALWAYS_INLINE void liftSegment(T *out, const T *lo, const T *hi, int parity, int n,
                                        const SegmentScratch<T> &scratch)
{
    if (n < 1)
        return;
    if (n == 1) {
        out[0] = scaled(lo[0], kLowScale);
        return;
    }
    const int m = (n - 1) >> 1;
    const int h = n / 2;
    const bool even = n % 2 == 0;
    auto pairSteps = [](int count) { return OutSlack ? wholeSteps(count) : count; };

    // Scaling: the format scales the first m pairs, then the segment's last low and high (the
    // low when n is odd and the segment starts with a low, the high when it starts with a high,
    // both when n is even). That is every low and every high of a segment of three or more
    // samples; a segment of exactly two samples is not scaled at all.
    T *const sLo = scratch.lo;
    T *const sHi = scratch.hi;
    T *const lifted = scratch.lifted;
    if (n > 2) {
        const int lows = lowCount(parity, n);
        for (int k = 0; k < wholeSteps(lows); ++k)
            sLo[k] = scaled(lo[k], kLowScale);
        for (int k = 0; k < wholeSteps(n - lows); ++k)
            sHi[k] = scaled(hi[k], kHighScale);
    } else {
        sLo[0] = lo[0];
        sHi[0] = hi[0];
    }

    // The lows are lifted first, from the highs on either side, then the highs from the lows on
    // either side. At the segment's ends a missing neighbour is the one inside the segment, which
    // the edge rules below spell out. The lifted lows go to `lifted` first, so that both steps
    // run over plain arrays (vector code); the highs are lifted as the two are interleaved into
    // out.
    if (parity == 0) {
        // out[2k] = lifted[k] are the lows, out[2k + 1] the highs.
        lifted[0] = sLo[0] - ((sHi[0] + 1) >> 1); // edge rule: no high on the left
        const int twoSided = even ? h : m;        // n even: the last low has both neighbours
        for (int k = 1; k < 1 + wholeSteps(twoSided - 1); ++k)
            lifted[k] = liftedLow(sLo[k], sHi[k - 1], sHi[k]);
        if (!even)
            lifted[h] = sLo[h] - ((sHi[h - 1] + 1) >> 1); // edge rule: no high on the right
        for (int k = 0; k < pairSteps(m); ++k) {
            out[2 * k] = lifted[k];
            out[2 * k + 1] = liftedHigh(sHi[k], lifted[k], lifted[k + 1]);
        }
        if (even) {
            out[n - 2] = lifted[h - 1];
            out[n - 1] = sHi[h - 1] + lifted[h - 1]; // edge rule: no low on the right
        } else {
            out[n - 1] = lifted[h];
        }
        return;
    }
    // out[2k + 1] = lifted[k] are the lows, out[2k] the highs.
    for (int k = 0; k < wholeSteps(m); ++k)
        lifted[k] = liftedLow(sLo[k], sHi[k], sHi[k + 1]);
    if (even)
        lifted[h - 1] = sLo[h - 1] - ((sHi[h - 1] + 1) >> 1); // edge rule: no high on the right
    out[0] = lifted[0] + sHi[0]; // edge rule: no low on the left
    out[1] = lifted[0];
    const int pairs = even ? h : m; // n odd: the last high stands alone
    for (int k = 1; k < 1 + pairSteps(pairs - 1); ++k) {
        out[2 * k] = liftedHigh(sHi[k], lifted[k - 1], lifted[k]);
        out[2 * k + 1] = lifted[k];
    }
    if (!even)
        out[n - 1] = lifted[h - 1] + sHi[h]; // edge rule: no low on the right
}

} // namespace

namespace {

// The next maximal run of entries equal to 1 in in[from .. length - 1]: returns its start (length
// when there is none) and sets *n to its length. The runs inside the shape are long, so the search
// uses memchr and then steps over eight entries at a time; the first entry other than 1 in eight is
// the lowest non-zero byte of their XOR with eight ones (the words are read little-endian).
int nextRunOfOnes(const uint8_t *in, int from, int length, int *n)
{
    const void *one = from < length ? std::memchr(in + from, 1, size_t(length - from)) : nullptr;
    if (!one)
        return length;
    const int j = int(static_cast<const uint8_t *>(one) - in);
    int k = j + 1;
    constexpr uint64_t kAllOnes = 0x0101010101010101ull;
    for (; k + 8 <= length; k += 8) {
        uint64_t word;
        std::memcpy(&word, in + k, 8);
        const uint64_t others = le64toh(word) ^ kAllOnes;
        if (others != 0) {
            *n = k + (__builtin_ctzll(others) >> 3) - j;
            return j;
        }
    }
    while (k < length && in[k] == 1)
        ++k;
    *n = k - j;
    return j;
}

} // namespace

void splitLabels(uint8_t *labels, int rows, int columns, int levels)
{
    SynthesisPlan::splitAndRecord(labels, rows, columns, levels, nullptr);
}

void inverseLifting53(int64_t *out, const int64_t *lo, const int64_t *hi, int parity, int n)
{
    if (n < 1)
        return;
    // The segment's own lines, with the room past their ends that the lifting may read and write.
    const size_t line = size_t(n) + 2 * kLoopSlack;
    std::vector<int64_t> lines(5 * line, 0);
    const int lows = lowCount(parity, n);
    std::copy_n(lo, lows, lines.begin());
    std::copy_n(hi, n - lows, lines.begin() + line);
    const SegmentScratch<int64_t> scratch{lines.data() + 2 * line, lines.data() + 3 * line, lines.data() + 4 * line};
    liftSegment<false>(out, lines.data(), lines.data() + line, parity, n, scratch);
}

// Splits one line of even length into its low half (even positions) and high half (odd ones). A
// lone sample of label 1 at an odd position moves into the low half when its place there is free
// and leaves a marker in the high half. The runs of label 1 of the line before the split are the
// runs that the synthesis of this line lifts: it merges the halves back into exactly this line.
void SynthesisPlan::splitLine(const uint8_t *in, uint8_t *out, int length, bool columnDirection,
                              SynthesisPlan *plan)
{
    // Even positions into the low half, odd ones into the high half.
    const int h = length / 2;
    for (int k = 0; k < h; ++k) {
        out[k] = in[2 * k];
        out[h + k] = in[2 * k + 1];
    }
    // Each run of label 1 (exactly 1: runs of 2 are split without moving) is recorded for the
    // synthesis; a lone one at an odd position moves into the low half, marked in the high half.
    int n = 0;
    for (int j = nextRunOfOnes(in, 0, length, &n); j < length; j = nextRunOfOnes(in, j + n, length, &n)) {
        if (plan) {
            Run run;
            run.start = uint16_t(j);
            run.length = uint16_t(n);
            run.lo = uint16_t(n == 1 ? (j >> 1) : ((j + 1) >> 1));
            run.hi = uint16_t(h + (j >> 1));
            plan->m_runs.push_back(run);
        }
        if (n == 1) {
            // At an even position the sample is already in the low half: out[lo] is 1.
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
}

namespace {

// dst (columns x rows, dstStride bytes a row) becomes the transpose of src (rows x columns). In
// blocks of 8 x 8 bytes, each transposed in eight 64-bit words: a column read one byte at a
// time would take a load and a store per byte.
void transposeBytes(const uint8_t *src, size_t srcStride, uint8_t *dst, size_t dstStride, int rows, int columns)
{
    int y0 = 0;
    for (; y0 + 8 <= rows; y0 += 8) {
        int x0 = 0;
        for (; x0 + 8 <= columns; x0 += 8) {
            uint64_t w[8]; // byte j of w[i] is (y0 + i, x0 + j)
            for (int i = 0; i < 8; ++i)
                std::memcpy(&w[i], src + size_t(y0 + i) * srcStride + size_t(x0), 8);
            // Swap the off-diagonal 4 x 4 blocks, then the 2 x 2 blocks within them, then the bytes.
            for (int i = 0; i < 4; ++i) {
                const uint64_t t = ((w[i] >> 32) ^ w[i + 4]) & 0x00000000FFFFFFFFull;
                w[i] ^= t << 32;
                w[i + 4] ^= t;
            }
            for (int i : {0, 1, 4, 5}) {
                const uint64_t t = ((w[i] >> 16) ^ w[i + 2]) & 0x0000FFFF0000FFFFull;
                w[i] ^= t << 16;
                w[i + 2] ^= t;
            }
            for (int i : {0, 2, 4, 6}) {
                const uint64_t t = ((w[i] >> 8) ^ w[i + 1]) & 0x00FF00FF00FF00FFull;
                w[i] ^= t << 8;
                w[i + 1] ^= t;
            }
            for (int j = 0; j < 8; ++j)
                std::memcpy(dst + size_t(x0 + j) * dstStride + size_t(y0), &w[j], 8);
        }
        for (; x0 < columns; ++x0)
            for (int i = 0; i < 8; ++i)
                dst[size_t(x0) * dstStride + size_t(y0 + i)] = src[size_t(y0 + i) * srcStride + size_t(x0)];
    }
    for (; y0 < rows; ++y0)
        for (int x = 0; x < columns; ++x)
            dst[size_t(x) * dstStride + size_t(y0)] = src[size_t(y0) * srcStride + size_t(x)];
}

} // namespace

void SynthesisPlan::splitAndRecord(uint8_t *labels, int rows, int columns, int levels, SynthesisPlan *plan)
{
    const size_t longest = size_t(std::max(rows, columns));
    std::vector<uint8_t> out(longest);
    // The column passes split the rows of the transposed level.
    std::vector<uint8_t> transposed(size_t(rows) * size_t(columns));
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
        transposeBytes(labels, stride, transposed.data(), size_t(r), r, c);
        for (int x = 0; x < c; ++x) {
            beginLine();
            uint8_t *column = transposed.data() + size_t(x) * size_t(r);
            splitLine(column, out.data(), r, true, plan);
            std::copy(out.begin(), out.begin() + r, column);
        }
        transposeBytes(transposed.data(), size_t(r), labels, stride, c, r);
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

namespace {

// The column passes read and write the plane a few columns at a time: a column on its own would
// touch a new cache line for every sample, while eight neighbouring columns share their lines.
constexpr size_t kColumnBlock = 8;

template <typename T, typename Count>
PHOTODEC_ALWAYS_INLINE void gatherColumns(const T *plane, size_t stride, size_t length, Count count, T *lines, size_t lineStride)
{
    for (size_t k = 0; k < length; ++k, plane += stride)
        for (size_t b = 0; b < count; ++b)
            lines[b * lineStride + k] = plane[b];
}

template <typename T, typename Count>
PHOTODEC_ALWAYS_INLINE void scatterColumns(const T *lines, size_t lineStride, size_t length, Count count, T *plane, size_t stride)
{
    for (size_t k = 0; k < length; ++k, plane += stride)
        for (size_t b = 0; b < count; ++b)
            plane[b] = lines[b * lineStride + k];
}

#if defined(__clang__) || (defined(__GNUC__) && __GNUC__ >= 12)
// Eight columns of 32-bit samples move as 8 x 8 blocks transposed in vector registers: 8 loads
// and 8 stores for 64 samples instead of 64 of each (the copies were a third of the synthesis).
// The same code serves the AVX2 build of the synthesis and the plain one (two SSE registers a
// vector there).
typedef int32_t Int32x8 __attribute__((vector_size(32)));

// Shuffles of two vectors (macros: a function passing vectors by value draws a warning about
// the ABI, which differs with and without AVX, although no such call is ever made).
#define SHUFFLE_LOW32(a, b) __builtin_shufflevector(a, b, 0, 8, 1, 9, 4, 12, 5, 13)
#define SHUFFLE_HIGH32(a, b) __builtin_shufflevector(a, b, 2, 10, 3, 11, 6, 14, 7, 15)
#define SHUFFLE_LOW64(a, b) __builtin_shufflevector(a, b, 0, 1, 8, 9, 4, 5, 12, 13)
#define SHUFFLE_HIGH64(a, b) __builtin_shufflevector(a, b, 2, 3, 10, 11, 6, 7, 14, 15)
#define SHUFFLE_LOW128(a, b) __builtin_shufflevector(a, b, 0, 1, 2, 3, 8, 9, 10, 11)
#define SHUFFLE_HIGH128(a, b) __builtin_shufflevector(a, b, 4, 5, 6, 7, 12, 13, 14, 15)

PHOTODEC_ALWAYS_INLINE void load8(Int32x8 &v, const int32_t *from)
{
    std::memcpy(&v, from, sizeof v);
}

PHOTODEC_ALWAYS_INLINE void store8(int32_t *to, const Int32x8 &v)
{
    std::memcpy(to, &v, sizeof v);
}

// Every vector a named local, not an array element: GCC kept arrays of them on the stack and
// loaded each row as two halves stored there and read back whole, which stalls the processor
// (a wide load cannot take its data from two narrower pending stores).
PHOTODEC_ALWAYS_INLINE void transpose8x8(const int32_t *from, size_t fromStride, int32_t *to, size_t toStride)
{
    Int32x8 r0, r1, r2, r3, r4, r5, r6, r7;
    load8(r0, from);
    load8(r1, from + fromStride);
    load8(r2, from + 2 * fromStride);
    load8(r3, from + 3 * fromStride);
    load8(r4, from + 4 * fromStride);
    load8(r5, from + 5 * fromStride);
    load8(r6, from + 6 * fromStride);
    load8(r7, from + 7 * fromStride);
    // Pairs of rows interleaved by 32 bits, then by 64 bits, within each 128-bit half.
    const Int32x8 t0 = SHUFFLE_LOW32(r0, r1), t1 = SHUFFLE_HIGH32(r0, r1);
    const Int32x8 t2 = SHUFFLE_LOW32(r2, r3), t3 = SHUFFLE_HIGH32(r2, r3);
    const Int32x8 t4 = SHUFFLE_LOW32(r4, r5), t5 = SHUFFLE_HIGH32(r4, r5);
    const Int32x8 t6 = SHUFFLE_LOW32(r6, r7), t7 = SHUFFLE_HIGH32(r6, r7);
    const Int32x8 u0 = SHUFFLE_LOW64(t0, t2), u1 = SHUFFLE_HIGH64(t0, t2);
    const Int32x8 u2 = SHUFFLE_LOW64(t1, t3), u3 = SHUFFLE_HIGH64(t1, t3);
    const Int32x8 u4 = SHUFFLE_LOW64(t4, t6), u5 = SHUFFLE_HIGH64(t4, t6);
    const Int32x8 u6 = SHUFFLE_LOW64(t5, t7), u7 = SHUFFLE_HIGH64(t5, t7);
    // The halves of rows 0-3 and 4-7 make the columns.
    store8(to, SHUFFLE_LOW128(u0, u4));
    store8(to + toStride, SHUFFLE_LOW128(u1, u5));
    store8(to + 2 * toStride, SHUFFLE_LOW128(u2, u6));
    store8(to + 3 * toStride, SHUFFLE_LOW128(u3, u7));
    store8(to + 4 * toStride, SHUFFLE_HIGH128(u0, u4));
    store8(to + 5 * toStride, SHUFFLE_HIGH128(u1, u5));
    store8(to + 6 * toStride, SHUFFLE_HIGH128(u2, u6));
    store8(to + 7 * toStride, SHUFFLE_HIGH128(u3, u7));
}

PHOTODEC_ALWAYS_INLINE void gatherColumns(const int32_t *plane, size_t stride, size_t length,
                                          std::integral_constant<size_t, 8>, int32_t *lines, size_t lineStride)
{
    size_t k = 0;
    for (; k + 8 <= length; k += 8)
        transpose8x8(plane + k * stride, stride, lines + k, lineStride);
    for (; k < length; ++k)
        for (size_t b = 0; b < 8; ++b)
            lines[b * lineStride + k] = plane[k * stride + b];
}

PHOTODEC_ALWAYS_INLINE void scatterColumns(const int32_t *lines, size_t lineStride, size_t length,
                                           std::integral_constant<size_t, 8>, int32_t *plane, size_t stride)
{
    size_t k = 0;
    for (; k + 8 <= length; k += 8)
        transpose8x8(lines + k, lineStride, plane + k * stride, stride);
    for (; k < length; ++k)
        for (size_t b = 0; b < 8; ++b)
            plane[k * stride + b] = lines[b * lineStride + k];
}
#undef SHUFFLE_LOW32
#undef SHUFFLE_HIGH32
#undef SHUFFLE_LOW64
#undef SHUFFLE_HIGH64
#undef SHUFFLE_LOW128
#undef SHUFFLE_HIGH128
#endif

// Zeroes `count` columns of a block, `length` rows long; a full block of eight as one fixed-size
// copy a row, which becomes two vector stores (a fill of a row's few samples became a call).
template <typename T>
PHOTODEC_ALWAYS_INLINE void zeroColumns(T *plane, size_t stride, size_t length, size_t count)
{
    static const T zeros[kColumnBlock] = {};
    if (count == kColumnBlock) {
        for (size_t k = 0; k < length; ++k, plane += stride)
            std::memcpy(plane, zeros, sizeof zeros);
        return;
    }
    for (size_t k = 0; k < length; ++k, plane += stride)
        std::memcpy(plane, zeros, count * sizeof(T));
}

// A line of zeros stays zeros (the lifting of zeros is zero, and so is every sample outside the
// segments); such lines are common in the detail bands and are skipped. The row passes copy a row
// out and look for a non-zero sample in the same loop.
template <typename T>
PHOTODEC_ALWAYS_INLINE bool isZeroLine(const T *line, size_t length)
{
    T any = 0;
    for (size_t k = 0; k < length; ++k)
        any |= line[k];
    return any == T(0);
}

template <typename T>
PHOTODEC_ALWAYS_INLINE bool copyUnlessZero(const T *line, size_t length, T *copy)
{
    T any = 0;
    for (size_t k = 0; k < length; ++k) {
        copy[k] = line[k];
        any |= line[k];
    }
    return any != T(0);
}

} // namespace

template <bool OutSlack, typename T>
PHOTODEC_ALWAYS_INLINE void SynthesisPlan::synthesiseLine(const Pass &pass, size_t line, const T *in, T *out,
                                                          const SegmentScratch<T> &scratch) const
{
    // Step 3 of the synthesis for one line: out is 0 outside the segments, and each segment of
    // the rebuilt mask is lifted from its lows and highs in `in`.
    const uint32_t first = pass.runBegin[line];
    const uint32_t end = pass.runBegin[line + 1];
    // Only the gaps between the segments are zeroed; the segments are written whole.
    size_t zeroFrom = 0;
    for (uint32_t ri = first; ri < end; ++ri) {
        const Run &r = m_runs[ri];
        std::fill(out + zeroFrom, out + r.start, T(0));
        zeroFrom = size_t(r.start) + r.length;
        liftSegment<OutSlack>(out + r.start, in + r.lo, in + r.hi, r.start & 1, r.length, scratch);
    }
    std::fill(out + zeroFrom, out + pass.lineLength, T(0));
}

template <typename T>
PHOTODEC_ALWAYS_INLINE void SynthesisPlan::run(std::vector<T> &x, int width, int height, uint8_t *samples,
                        TransformScratch::Buffers<T> &buffers) const
{
    const size_t longest = size_t(std::max(m_rows, m_columns));
    const size_t stride = size_t(m_columns);
    std::vector<T> &in = buffers.lines;
    std::vector<T> &out = buffers.out;
    std::vector<T> &lifted = buffers.lifted;
    // The lifting reads past a line's end in `in` and writes past it in `out` (see liftSegment):
    // the room past the last line of a block. Lines are written before they are read, except
    // for that room; the zeros it starts with stand for any values.
    in.resize(longest * kColumnBlock + kLoopSlack);
    out.resize(longest * kColumnBlock + 2 * kLoopSlack);
    const size_t scratchLine = longest / 2 + 1 + 2 * kLoopSlack;
    lifted.resize(3 * scratchLine);
    const SegmentScratch<T> scratch{lifted.data(), lifted.data() + scratchLine, lifted.data() + 2 * scratchLine};
    // Level L down to 1, each level's columns before its rows.
    for (const Pass &pass : m_passes) {
        const size_t length = size_t(pass.lineLength);
        if (!pass.columnDirection) {
            for (size_t li = 0; li < size_t(pass.lineCount); ++li) {
                T *row = x.data() + li * stride;
                if (pass.runBegin[li] == pass.runBegin[li + 1]) {
                    // No segment: the line ends as zeros, whatever it holds.
                    std::fill(row, row + length, T(0));
                    continue;
                }
                if (!copyUnlessZero(row, length, in.data()))
                    continue;
                // The row is the plane's own: nothing may be written past the line.
                synthesiseLine<false>(pass, li, in.data(), row, scratch);
            }
            continue;
        }
        for (size_t c0 = 0; c0 < size_t(pass.lineCount); c0 += kColumnBlock) {
            const size_t block = std::min(kColumnBlock, size_t(pass.lineCount) - c0);
            T *columns = x.data() + c0;
            if (pass.runBegin[c0] == pass.runBegin[c0 + block]) {
                // No segment in these columns: they end as zeros, and need not be read.
                zeroColumns(columns, stride, length, block);
                continue;
            }
            if (block == kColumnBlock)
                gatherColumns(columns, stride, length, std::integral_constant<size_t, kColumnBlock>(),
                              in.data(), longest);
            else
                gatherColumns(columns, stride, length, block, in.data(), longest);
            bool changed = false;
            for (size_t b = 0; b < block; ++b) {
                T *column = in.data() + b * longest;
                T *result = out.data() + b * longest;
                if (isZeroLine(column, length)) {
                    std::fill(result, result + length, T(0));
                    continue;
                }
                synthesiseLine<true>(pass, c0 + b, column, result, scratch);
                changed = true;
            }
            if (!changed)
                continue;
            if (block == kColumnBlock)
                scatterColumns(out.data(), longest, length, std::integral_constant<size_t, kColumnBlock>(),
                               columns, stride);
            else
                scatterColumns(out.data(), longest, length, block, columns, stride);
        }
    }
    // Step 4: the image's samples, clamped to 0 .. 255.
    for (int y = 0; y < height; ++y) {
        const T *src = x.data() + size_t(y) * stride;
        uint8_t *dst = samples + size_t(y) * stride;
        for (int c = 0; c < width; ++c) {
            const T v = src[c];
            dst[c] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    }
}

// The scaling and the line copies run twice as wide with AVX2; the code is the same (run is
// inlined here), so are the results: no step is fused or reordered (see the build flags).
template <typename T>
PHOTODEC_AVX2 void SynthesisPlan::runAvx2(std::vector<T> &x, int width, int height, uint8_t *samples,
                                          TransformScratch::Buffers<T> &buffers) const
{
    run(x, width, height, samples, buffers);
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
        if (hasAvx2())
            runAvx2<int32_t>(narrow, width, height, samples, scratch.narrow);
        else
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
