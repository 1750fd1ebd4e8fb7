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

// Rounds half away from zero.
inline int64_t roundScaled(int64_t v, double factor)
{
    const double x = double(v) * factor;
    return int64_t(x >= 0 ? std::trunc(x + 0.5) : std::trunc(x - 0.5));
}

constexpr double kLowScale = 0.7071;
constexpr double kHighScale = 1.4142;

// One line of the synthesis: rebuilds the line's mask from the split mask and runs the lifting
// over each run of inside samples. x and m are the line's values and mask (length 2h); out and
// mask are scratch of the same length.
void synthesiseLine(int64_t *x, uint8_t *m, int length, bool columnDirection, int64_t *out,
                    uint8_t *mask)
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
    std::fill(out, out + length, int64_t(0));
    int j = 0;
    while (j < length) {
        if (mask[j] != 1) {
            ++j;
            continue;
        }
        int n = 1;
        while (j + n < length && mask[j + n] == 1)
            ++n;
        int64_t *lo = x + (n == 1 ? (j >> 1) : ((j + 1) >> 1));
        int64_t *hi = x + h + (j >> 1);
        inverseLifting53(out + j, lo, hi, j & 1, n);
        j += n;
    }
    std::copy(out, out + length, x);
    std::copy(mask, mask + length, m);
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
    if (n <= 0)
        return;
    if (n == 1) {
        out[0] = roundScaled(lo[0], kLowScale);
        return;
    }
    const int m = (n - 1) >> 1;
    for (int k = 0; k < m; ++k) {
        hi[k] = roundScaled(hi[k], kHighScale);
        lo[k] = roundScaled(lo[k], kLowScale);
    }
    if (n > 2) {
        if (n % 2 == 0) {
            hi[n / 2 - 1] = roundScaled(hi[n / 2 - 1], kHighScale);
            lo[n / 2 - 1] = roundScaled(lo[n / 2 - 1], kLowScale);
        } else if (parity) {
            hi[(n - 1) / 2] = roundScaled(hi[(n - 1) / 2], kHighScale);
        } else {
            lo[(n - 1) / 2] = roundScaled(lo[(n - 1) / 2], kLowScale);
        }
    }
    const int h = n / 2;
    if (parity == 0) {
        if (n > 2) {
            if (n % 2 == 0)
                out[n - 2] = lo[h - 1] - ((hi[h - 2] + hi[h - 1] + 2) >> 2);
            else
                out[n - 1] = lo[h] - ((hi[h - 1] + 1) >> 1);
        }
        for (int k = 1; k < m; ++k)
            out[2 * k] = lo[k] - ((hi[k - 1] + hi[k] + 2) >> 2);
        out[0] = lo[0] - ((hi[0] + 1) >> 1);
        if (n % 2 == 0)
            out[n - 1] = hi[h - 1] + out[n - 2];
        for (int k = 0; k < m; ++k)
            out[2 * k + 1] = hi[k] - ((1 - out[2 * k + 2] - out[2 * k]) >> 1);
    } else {
        if (n % 2 == 0)
            out[n - 1] = lo[h - 1] - ((hi[h - 1] + 1) >> 1);
        for (int k = 0; k < m; ++k)
            out[2 * k + 1] = lo[k] - ((hi[k] + hi[k + 1] + 2) >> 2);
        if (n > 2) {
            if (n % 2 == 0)
                out[n - 2] = hi[h - 1] - ((1 - out[n - 3] - out[n - 1]) >> 1);
            else
                out[n - 1] = out[n - 2] + hi[h];
        }
        for (int k = 1; k < m; ++k)
            out[2 * k] = hi[k] - ((1 - out[2 * k + 1] - out[2 * k - 1]) >> 1);
        out[0] = out[1] + hi[0];
    }
}

void inverseTransformPlane(const int32_t *coefficients, const uint8_t *regionLabels, int rows,
                           int columns, int levels, int width, int height, uint8_t *samples)
{
    const size_t size = size_t(rows) * size_t(columns);
    std::vector<uint8_t> m(size);
    for (size_t i = 0; i < size; ++i)
        m[i] = regionLabels[i] > 0 ? 1 : 0;
    splitLabels(m.data(), rows, columns, levels);
    std::vector<int64_t> x(size);
    for (size_t i = 0; i < size; ++i)
        x[i] = m[i] > 0 ? coefficients[i] : 0;

    const size_t longest = size_t(std::max(rows, columns));
    std::vector<int64_t> lineX(longest), out(longest);
    std::vector<uint8_t> lineM(longest), mask(longest);
    for (int l = levels; l >= 1; --l) {
        const int r = rows >> (l - 1);
        const int c = columns >> (l - 1);
        for (int col = 0; col < c; ++col) {
            for (int y = 0; y < r; ++y) {
                lineX[size_t(y)] = x[size_t(y) * size_t(columns) + size_t(col)];
                lineM[size_t(y)] = m[size_t(y) * size_t(columns) + size_t(col)];
            }
            synthesiseLine(lineX.data(), lineM.data(), r, true, out.data(), mask.data());
            for (int y = 0; y < r; ++y) {
                x[size_t(y) * size_t(columns) + size_t(col)] = lineX[size_t(y)];
                m[size_t(y) * size_t(columns) + size_t(col)] = lineM[size_t(y)];
            }
        }
        for (int y = 0; y < r; ++y) {
            const size_t at = size_t(y) * size_t(columns);
            synthesiseLine(x.data() + at, m.data() + at, c, false, out.data(), mask.data());
        }
    }
    for (int y = 0; y < height; ++y) {
        for (int col = 0; col < width; ++col) {
            const int64_t v = x[size_t(y) * size_t(columns) + size_t(col)];
            samples[size_t(y) * size_t(columns) + size_t(col)] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    }
}

} // namespace photodec
