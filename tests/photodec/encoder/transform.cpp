/*
 * Turns sample planes into shape-adaptive 5/3 wavelet coefficients and back. forwardTransform
 * takes each level's rows, then its columns, lifts every run of mask 1 by itself and splits the
 * mask alongside, so the next pass finds its runs in the halved part. inverseTransform first
 * carries the labels through all levels with splitLabels, then undoes the levels from the
 * coarsest, columns before rows, merging the labels back as it goes. The two directions agree only
 * while splitLine, inverseLine and the slot arithmetic in forwardLine match each other.
 */
#include "transform.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace wltenc {

namespace {

// The inverse multiplies lows and highs by these, so the forward side has to choose integers that
// survive the rounding.
constexpr double kLowScale = 0.7071;
constexpr double kHighScale = 1.4142;

enum class Direction { Row, Column };

// Lines of the top-left part of a plane: gather into and scatter from a contiguous buffer.
struct LineAccess {
    // Points into the caller's plane and owns nothing; it stays valid only while that vector is
    // not reallocated.
    int *base;
    int stride;
    void get(std::vector<int> &line) const
    {
        for (size_t i = 0; i < line.size(); ++i)
            line[i] = base[i * stride];
    }
    void put(const std::vector<int> &line) const
    {
        for (size_t i = 0; i < line.size(); ++i)
            base[i * stride] = line[i];
    }
};

// Sends even positions to the low half and odd ones to the high half, then moves a lone 1 from an
// odd position into the low half and leaves a marker behind. The row 0 0 0 1 becomes 0 1 0 128.
// The buffers must differ, since the neighbour tests still read the unsplit line.
void splitLine(const std::vector<int> &in, std::vector<int> &out, Direction dir)
{
    const int n = int(in.size());
    const int h = n / 2;
    for (int k = 0; k < h; ++k) {
        out[k] = in[2 * k];
        out[h + k] = in[2 * k + 1];
    }
    for (int j = 0; j < n; ++j) {
        if (in[j] != 1)
            continue;
        if ((j > 0 && in[j - 1] == 1) || (j + 1 < n && in[j + 1] == 1))
            continue; // part of a longer run
        const int k = j >> 1;
        // A lone 1 at an even position is already in its low slot, so out[k] is 1 and no branch
        // applies. A slot holding another region's label is left alone too.
        if (dir == Direction::Row) {
            if (out[k] == 0) {
                out[k] = 1;
                out[h + k] = kRowMoved;
            }
        } else if (out[k] == 0) {
            out[h + k] = kColumnMoved;
            out[k] = 1;
        } else if (out[k] == kRowMoved) {
            out[h + k] = kColumnMovedFromRowMoved;
            out[k] = 1;
        }
    }
}

// Deeper levels use the plane's top-left part in place, so rows stay paddedWidth apart however few
// columns are left.
template <typename LineFn>
void forEachLine(std::vector<int> &plane, const PlaneGeometry &g, int rows, int cols, Direction dir,
                 LineFn fn)
{
    if (dir == Direction::Row) {
        for (int i = 0; i < rows; ++i)
            fn(LineAccess{plane.data() + i * g.paddedWidth, 1}, cols);
    } else {
        for (int j = 0; j < cols; ++j)
            fn(LineAccess{plane.data() + j, g.paddedWidth}, rows);
    }
}

// The coefficient c for which the decoder's scaling R(c x 0.7071) gives exactly `value` (one
// always exists, the multiples of 0.7071 lie closer than 1); of two, the one nearer value / 0.7071.
int lowCoefficient(int value)
{
    // For value 100 the ideal is 141.42; both 141 (99.70) and 142 (100.41) round to 100, and 141
    // wins as the nearer.
    const double ideal = value / kLowScale;
    const int centre = int(std::lround(ideal));
    int best = centre;
    double bestDistance = 1e9;
    for (int c = centre - 2; c <= centre + 2; ++c) {
        if (roundHalfAway(c * kLowScale) != value)
            continue;
        const double d = std::fabs(c - ideal);
        if (d < bestDistance) {
            bestDistance = d;
            best = c;
        }
    }
    return best;
}

// The coefficient whose scaled value R(c x 1.4142) comes nearest to `value` (not every value is
// reachable); returns the coefficient and stores the value the decoder will see.
int highCoefficient(int value, int &reconstructed)
{
    const int centre = int(std::lround(value / kHighScale));
    int best = 0;
    int bestError = -1;
    for (int c = centre - 1; c <= centre + 1; ++c) {
        const int r = roundHalfAway(c * kHighScale);
        const int error = std::abs(r - value);
        // Ties go to the smaller magnitude. For value 2, c = 1 gives 1 and c = 2 gives 3, both off
        // by one, so 1 is kept and the decoder sees 1.
        if (bestError < 0 || error < bestError || (error == bestError && std::abs(c) < std::abs(best))) {
            bestError = error;
            best = c;
            reconstructed = r;
        }
    }
    return best;
}

// Forward lifting of one segment x[0 .. n-1] (n >= 2). parity 0: x[0] is a low sample. Writes
// the coefficients of the segment's lows and highs in order.
void forwardSegment(const int *x, int n, int parity, std::vector<int> &lows,
                    std::vector<int> &highs)
{
    // Two-sample segments stay unscaled because inverseLifting53 does not scale them either.
    const bool scaled = n > 2;
    // Positions of the highs inside the segment: odd for parity 0, even for parity 1.
    const int firstHigh = parity == 0 ? 1 : 0;
    const int firstLow = 1 - firstHigh;
    // Five samples hold 2 highs and 3 lows with parity 0, but 3 highs and 2 lows with parity 1.
    const int nh = (n - firstHigh + 1) / 2;
    const int nl = n - nh;
    auto sample = [&](int i) {
        // Symmetric extension at both ends of the segment.
        if (i < 0)
            i = -i;
        // The end sample is not repeated: index n reads n - 2, which is why n must be at least 2.
        if (i >= n)
            i = 2 * (n - 1) - i;
        return x[i];
    };
    std::vector<int> hiValue(nh);
    highs.assign(nh, 0);
    for (int k = 0; k < nh; ++k) {
        const int p = firstHigh + 2 * k;
        const int predicted = (sample(p - 1) + sample(p + 1)) >> 1; // floor
        const int hi = x[p] - predicted;
        if (scaled) {
            highs[k] = highCoefficient(hi, hiValue[k]);
        } else {
            hiValue[k] = hi;
            highs[k] = hi;
        }
    }
    lows.assign(nl, 0);
    for (int k = 0; k < nl; ++k) {
        const int p = firstLow + 2 * k;
        // The highs beside low sample p, mirrored at the segment's ends, as the decoder will see
        // them after its scaling: the decoder then gets every low sample back exactly, and only
        // the high samples carry the rounding of unreachable high-pass values.
        int left = (p - 1 - firstHigh) / 2;
        int right = (p + 1 - firstHigh) / 2;
        // A low sample at an end has a high on one side only, and that one counts twice.
        if (p - 1 < 0)
            left = right;
        if (p + 1 >= n)
            right = left;
        left = std::clamp(left, 0, nh - 1);
        right = std::clamp(right, 0, nh - 1);
        // The inverse subtracts this same term, so it cancels. Samples 10, 14, 12 with parity 0
        // give a high of 3 (coefficient 2) and lows of 12 and 14 (coefficients 17 and 20).
        const int lo = x[p] + ((hiValue[left] + hiValue[right] + 2) >> 2);
        lows[k] = scaled ? lowCoefficient(lo) : lo;
    }
}

void forwardLine(std::vector<int> &line, const std::vector<int> &mask)
{
    const int n2 = int(line.size());
    const int h = n2 / 2;
    std::vector<int> out(n2, 0);
    std::vector<int> lows, highs;
    for (int j = 0; j < n2;) {
        if (mask[j] != 1) {
            ++j;
            continue;
        }
        int n = 1;
        while (j + n < n2 && mask[j + n] == 1)
            ++n;
        // A lone sample becomes a low coefficient even at an odd position, as splitLine moves its
        // label there. The slot is free because the even neighbour is not in a run.
        if (n == 1) {
            out[j >> 1] = lowCoefficient(line[j]);
        } else {
            const int parity = j & 1;
            forwardSegment(line.data() + j, n, parity, lows, highs);
            // A run of 4 from j = 3 has its highs at 3 and 5, which go to h + 1 and h + 2, and its
            // lows at 4 and 6, which go to 2 and 3.
            const int loStart = (j + 1) >> 1;
            const int hiStart = h + (j >> 1);
            for (size_t k = 0; k < lows.size(); ++k)
                out[loStart + k] = lows[k];
            for (size_t k = 0; k < highs.size(); ++k)
                out[hiStart + k] = highs[k];
        }
        j += n;
    }
    line.swap(out);
}

void inverseLine(std::vector<int> &line, std::vector<int> &mask, Direction dir)
{
    const int n2 = int(line.size());
    const int h = n2 / 2;
    std::vector<int> rebuilt(n2);
    for (int k = 0; k < h; ++k) {
        const int hv = mask[h + k];
        int a = mask[k];
        int b = hv;
        // Each marker tells what stood at the even position before the move: 0 for 129, a row
        // marker for 130. A 128 met in a column stays as it is, for the row pass to undo.
        if (dir == Direction::Column) {
            if (hv == kColumnMoved) {
                a = 0;
                b = 1;
            } else if (hv == kColumnMovedFromRowMoved) {
                a = kRowMoved;
                b = 1;
            }
        } else if (hv == kRowMoved) {
            a = 0;
            b = 1;
        }
        rebuilt[2 * k] = a;
        rebuilt[2 * k + 1] = b;
    }
    std::vector<int> out(n2, 0);
    for (int j = 0; j < n2;) {
        if (rebuilt[j] != 1) {
            ++j;
            continue;
        }
        int n = 1;
        while (j + n < n2 && rebuilt[j + n] == 1)
            ++n;
        // Mirrors the slots forwardLine writes: a lone sample at an odd j lies in low slot j >> 1,
        // a longer run starts one further.
        const int loStart = n == 1 ? (j >> 1) : ((j + 1) >> 1);
        inverseLifting53(out.data() + j, line.data() + loStart, line.data() + h + (j >> 1), j & 1, n);
        j += n;
    }
    line.swap(out);
    // The merged labels replace the split ones, because the next pass finds its runs in them.
    mask.swap(rebuilt);
}

} // namespace

PlaneGeometry PlaneGeometry::make(int width, int height, int levels)
{
    PlaneGeometry g;
    g.width = width;
    g.height = height;
    g.levels = levels;
    const int unit = 1 << levels;
    // Rounding up to a multiple of 2^levels keeps the line length even at each level: width 100
    // with 4 levels becomes 112.
    g.paddedWidth = ((width + unit - 1) >> levels) << levels;
    g.paddedHeight = ((height + unit - 1) >> levels) << levels;
    return g;
}

int roundHalfAway(double x)
{
    return x >= 0 ? int(x + 0.5) : int(x - 0.5);
}

void splitLabels(std::vector<int> &labels, const PlaneGeometry &g, int levels)
{
    std::vector<int> in, out;
    for (int i = 1; i <= levels; ++i) {
        const int rows = g.paddedHeight >> (i - 1);
        const int cols = g.paddedWidth >> (i - 1);
        // Rows have to come before columns, since the column split turns row markers into 130.
        for (Direction dir : {Direction::Row, Direction::Column}) {
            forEachLine(labels, g, rows, cols, dir, [&](const LineAccess &a, int n) {
                in.resize(n);
                out.resize(n);
                a.get(in);
                splitLine(in, out, dir);
                a.put(out);
            });
        }
    }
}

void inverseLifting53(int *out, int *lo, int *hi, int parity, int n)
{
    if (n == 1) {
        out[0] = roundHalfAway(lo[0] * kLowScale);
        return;
    }
    // The loop scales the first m pairs; what is left is a whole pair for even n, a high for odd n
    // with parity 1, or a low with parity 0. With n = 2, m is 0 and nothing is scaled.
    const int m = (n - 1) >> 1;
    for (int k = 0; k < m; ++k) {
        hi[k] = roundHalfAway(hi[k] * kHighScale);
        lo[k] = roundHalfAway(lo[k] * kLowScale);
    }
    if (n > 2) {
        if (n % 2 == 0) {
            hi[n / 2 - 1] = roundHalfAway(hi[n / 2 - 1] * kHighScale);
            lo[n / 2 - 1] = roundHalfAway(lo[n / 2 - 1] * kLowScale);
        } else if (parity == 1) {
            hi[(n - 1) / 2] = roundHalfAway(hi[(n - 1) / 2] * kHighScale);
        } else {
            lo[(n - 1) / 2] = roundHalfAway(lo[(n - 1) / 2] * kLowScale);
        }
    }
    const int h = n / 2;
    // All lows are restored before the highs, which are predicted from the restored neighbours.
    // The ends stand apart because their missing neighbour is mirrored.
    if (parity == 0) {
        if (n > 2) {
            if (n % 2 == 0)
                out[n - 2] = lo[h - 1] - ((hi[h - 2] + hi[h - 1] + 2) >> 2);
            else
                out[n - 1] = lo[h] - ((hi[h - 1] + 1) >> 1);
        }
        for (int k = 1; k <= m - 1; ++k)
            out[2 * k] = lo[k] - ((hi[k - 1] + hi[k] + 2) >> 2);
        out[0] = lo[0] - ((hi[0] + 1) >> 1);
        if (n % 2 == 0)
            out[n - 1] = hi[h - 1] + out[n - 2];
        // Adds the floor of half the neighbours' sum, as the forward step subtracted it: for a sum
        // of 5, (1 - 5) >> 1 is -2, so 2 is added.
        for (int k = 0; k <= m - 1; ++k)
            out[2 * k + 1] = hi[k] - ((1 - out[2 * k + 2] - out[2 * k]) >> 1);
    } else {
        // With parity 1 the lows sit at odd positions and the segment starts with a high, so
        // out[0] has only out[1] to lean on.
        if (n % 2 == 0)
            out[n - 1] = lo[h - 1] - ((hi[h - 1] + 1) >> 1);
        for (int k = 0; k <= m - 1; ++k)
            out[2 * k + 1] = lo[k] - ((hi[k] + hi[k + 1] + 2) >> 2);
        if (n > 2) {
            if (n % 2 == 0)
                out[n - 2] = hi[h - 1] - ((1 - out[n - 3] - out[n - 1]) >> 1);
            else
                out[n - 1] = out[n - 2] + hi[h];
        }
        for (int k = 1; k <= m - 1; ++k)
            out[2 * k] = hi[k] - ((1 - out[2 * k + 1] - out[2 * k - 1]) >> 1);
        out[0] = out[1] + hi[0];
    }
}

std::vector<int> forwardTransform(const std::vector<int> &samples,
                                  const std::vector<int> &regionLabels, const PlaneGeometry &g)
{
    std::vector<int> x(g.size(), 0);
    std::vector<int> mask(g.size(), 0);
    for (int i = 0; i < g.size(); ++i) {
        // Regions 1 and 2 are merged here, so the border between them does not cut a run.
        mask[i] = regionLabels[i] > 0 ? 1 : 0;
        x[i] = mask[i] ? samples[i] : 0;
    }
    std::vector<int> line, maskLine, splitMask;
    for (int l = 1; l <= g.levels; ++l) {
        const int rows = g.paddedHeight >> (l - 1);
        const int cols = g.paddedWidth >> (l - 1);
        for (Direction dir : {Direction::Row, Direction::Column}) {
            const int stride = dir == Direction::Row ? 1 : g.paddedWidth;
            const int lines = dir == Direction::Row ? rows : cols;
            const int length = dir == Direction::Row ? cols : rows;
            const int step = dir == Direction::Row ? g.paddedWidth : 1;
            line.resize(length);
            maskLine.resize(length);
            splitMask.resize(length);
            for (int i = 0; i < lines; ++i) {
                const LineAccess xs{x.data() + i * step, stride};
                const LineAccess ms{mask.data() + i * step, stride};
                xs.get(line);
                ms.get(maskLine);
                // Both calls need the mask as it was before this pass; only afterwards does the
                // split mask go back to the plane.
                forwardLine(line, maskLine);
                splitLine(maskLine, splitMask, dir);
                line.resize(length);
                xs.put(line);
                ms.put(splitMask);
            }
        }
    }
    return x;
}

std::vector<int> inverseTransform(const std::vector<int> &coefficients,
                                  const std::vector<int> &regionLabels, const PlaneGeometry &g)
{
    std::vector<int> m(g.size());
    for (int i = 0; i < g.size(); ++i)
        m[i] = regionLabels[i] > 0 ? 1 : 0;
    // Tells which slots carry coefficients; values where the split label is 0 are dropped below.
    splitLabels(m, g, g.levels);
    std::vector<int> x(g.size());
    for (int i = 0; i < g.size(); ++i)
        x[i] = m[i] > 0 ? coefficients[i] : 0;
    std::vector<int> line, maskLine;
    for (int l = g.levels; l >= 1; --l) {
        const int rows = g.paddedHeight >> (l - 1);
        const int cols = g.paddedWidth >> (l - 1);
        for (Direction dir : {Direction::Column, Direction::Row}) {
            forEachLine(x, g, rows, cols, dir, [&](const LineAccess &xs, int n) {
                // The same offset and stride into m, so samples and labels are merged in step.
                const LineAccess ms{m.data() + (xs.base - x.data()), xs.stride};
                line.resize(n);
                maskLine.resize(n);
                xs.get(line);
                ms.get(maskLine);
                inverseLine(line, maskLine, dir);
                xs.put(line);
                ms.put(maskLine);
            });
        }
    }
    // The padding stays 0 even where labels mark it, as only the picture's own rows and columns
    // are copied.
    std::vector<int> samples(g.size(), 0);
    for (int i = 0; i < g.height; ++i)
        for (int j = 0; j < g.width; ++j)
            samples[i * g.paddedWidth + j] = std::clamp(x[i * g.paddedWidth + j], 0, 255);
    return samples;
}

} // namespace wltenc
