/*
 * Checks chain-code outlines, fills them into the picture's region mask and codes them into the
 * shape segment. shapeMask refuses bad contours before buildShapeMask fills them through
 * fillChainCodeRegion and merges the bitmaps. writeShapeSegment does not run that check itself; it
 * sends all fields through one encoder with adaptive contexts, so a reader has to take them in the
 * same order. The rectangle and ellipse builders supply closed outlines.
 */
#include "shape.h"

#include "qmcoder.h"

#include <algorithm>
#include <cmath>

namespace wltenc {

namespace {

// Indexed by chain code, with y growing downwards: 0 is right, 2 down, 4 left, 6 up, and the odd
// codes are the diagonals between them.
constexpr int kDx[8] = {1, 1, 0, -1, -1, -1, 0, 1};
constexpr int kDy[8] = {0, 1, 1, 1, 0, -1, -1, -1};

// Turn symbol for a change of direction by delta (mod 8): t = 0, -1, +1, -2, +2, -3, +3, -4.
int turnSymbol(int delta)
{
    // C++ keeps the sign in %, so 8 is added before the second reduction: turning from 7 to 0
    // gives delta -7, index 1 and symbol 2, like other turns by +1.
    static constexpr int kSymbol[8] = {0, 2, 4, 6, 7, 5, 3, 1};
    return kSymbol[((delta % 8) + 8) % 8];
}

// The contexts adapt and live as long as the writer, so what one contour teaches them carries over
// to the next.
struct SegmentWriter {
    QmEncoder encoder;
    QmContext raw;
    QmModel symbols{8};

    void bits(unsigned value, int count)
    {
        for (int i = count - 1; i >= 0; --i)
            encoder.encode(raw, (value >> i) & 1);
    }
};

} // namespace

std::string checkContours(const std::vector<Contour> &contours, int width, int height)
{
    if (contours.size() > size_t(kMaxContours))
        return "more than 20 contours";
    for (const Contour &c : contours) {
        if (c.directions.empty() || c.directions.size() > size_t(kMaxChainCodes))
            return "a contour needs 1 to 2000 chain codes";
        int x = c.startX;
        int y = c.startY;
        if (x < 0 || y < 0 || x >= width || y >= height)
            return "a contour starts outside the picture";
        for (int d : c.directions) {
            // This test has to come before the lookups, as d indexes the 8-entry step tables.
            if (d < 0 || d > 7)
                return "chain codes are 0 .. 7";
            x += kDx[d];
            y += kDy[d];
            if (x < 0 || y < 0 || x >= width || y >= height)
                return "a contour leaves the picture";
        }
    }
    return std::string();
}

FilledContour fillChainCodeRegion(const Contour &contour)
{
    const int n = int(contour.directions.size());
    std::vector<int> xs(n + 1), ys(n + 1);
    xs[0] = contour.startX;
    ys[0] = contour.startY;
    for (int i = 0; i < n; ++i) {
        xs[i + 1] = xs[i] + kDx[contour.directions[i]];
        ys[i + 1] = ys[i] + kDy[contour.directions[i]];
    }
    FilledContour f;
    f.minX = *std::min_element(xs.begin(), xs.end());
    f.minY = *std::min_element(ys.begin(), ys.end());
    f.width = *std::max_element(xs.begin(), xs.end()) - f.minX + 1;
    f.height = *std::max_element(ys.begin(), ys.end()) - f.minY + 1;
    f.bitmap.assign(size_t(f.width) * f.height, 0);
    auto togglePrefix = [&](int row, int lastColumn) {
        uint8_t *p = f.bitmap.data() + size_t(row) * f.width;
        for (int col = 0; col <= lastColumn; ++col)
            p[col] ^= 255;
    };
    // Acts as an upward step before the first one, so a contour that first goes down counts as a
    // reversal and toggles its start row too.
    int prev = -1;
    for (int i = 0; i < n; ++i) {
        const int x = xs[i] - f.minX, y = ys[i] - f.minY;
        const int x1 = xs[i + 1] - f.minX, y1 = ys[i + 1] - f.minY;
        const int dy = y1 - y;
        // A step that keeps its vertical direction toggles only the row it enters, a reversal also
        // the row it leaves. Clockwise round the square (0,0)-(2,2), each row is toggled over
        // columns 0..2 on the way down and over column 0 on the way up, which leaves 1..2 set.
        if (prev == -dy) {
            togglePrefix(y, x);
            togglePrefix(y1, x1);
        } else if (prev == dy) {
            togglePrefix(y1, x1);
        }
        if (dy != 0)
            prev = dy;
    }
    // The prefixes include their last column, so a left edge may have been toggled off again and
    // has to be set here.
    for (int i = 0; i <= n; ++i)
        f.bitmap[size_t(ys[i] - f.minY) * f.width + (xs[i] - f.minX)] = 255;
    return f;
}

std::vector<uint8_t> buildShapeMask(int width, int height, const std::vector<Contour> &contours,
                                    int regionCount, int region2Rows)
{
    std::vector<uint8_t> mask(size_t(width) * height, 0);
    if (regionCount == 0 || contours.empty()) {
        std::fill(mask.begin(), mask.end(), 1);
        return mask;
    }
    // Only set pixels are copied, so overlapping contours add up. The contours must lie inside the
    // mask, as no bounds are checked here.
    for (const Contour &c : contours) {
        const FilledContour f = fillChainCodeRegion(c);
        for (int row = 0; row < f.height; ++row)
            for (int col = 0; col < f.width; ++col)
                if (f.bitmap[size_t(row) * f.width + col] == 255)
                    mask[size_t(f.minY + row) * width + f.minX + col] = 1;
    }
    if (regionCount == 2) {
        // Rows count from the top of the picture, not of the shape: with 50, a shape in rows 20 to
        // 100 gets label 2 in rows 20 to 49.
        const int rows = std::min(region2Rows, height);
        for (int i = 0; i < rows * width; ++i)
            if (mask[i] == 1)
                mask[i] = 2;
    }
    return mask;
}

std::vector<uint8_t> writeShapeSegment(const Options &o)
{
    SegmentWriter w;
    w.bits(o.gradient ? 1 : 0, 1);
    if (o.gradient) {
        for (const ControlPoint &p : o.points) {
            w.bits(unsigned(p.x), 9);
            w.bits(unsigned(p.y), 9);
            for (uint8_t c : p.colour)
                w.bits(c, 8);
        }
    } else {
        for (uint8_t c : o.background)
            w.bits(c, 8);
    }
    w.bits(unsigned(o.contours.size()), 8);
    for (const Contour &c : o.contours) {
        w.bits(unsigned(c.directions.size()), 16);
        w.bits(unsigned(c.startX), 12);
        w.bits(unsigned(c.startY), 12);
        // The first code goes out as itself, through the model that then takes the turns;
        // directions must not be empty.
        w.symbols.encode(w.encoder, c.directions[0]);
        for (size_t i = 1; i < c.directions.size(); ++i)
            w.symbols.encode(w.encoder, turnSymbol(c.directions[i] - c.directions[i - 1]));
    }
    if (!o.contours.empty()) {
        w.bits(o.twoRegions ? 1 : 0, 1);
        if (o.twoRegions)
            w.bits(unsigned(o.region2Rows), 15);
    }
    std::vector<uint8_t> segment{0x6F};
    const std::vector<uint8_t> code = w.encoder.finish();
    segment.insert(segment.end(), code.begin(), code.end());
    segment.push_back(0); // never read: the decoder stops one byte short of the segment's end
    return segment;
}

// Needs x1 >= x0 and y1 >= y0, since a negative count cast to size_t turns huge.
Contour rectangleContour(int x0, int y0, int x1, int y1)
{
    Contour c;
    c.startX = x0;
    c.startY = y0;
    c.directions.insert(c.directions.end(), size_t(x1 - x0), 0);
    c.directions.insert(c.directions.end(), size_t(y1 - y0), 2);
    c.directions.insert(c.directions.end(), size_t(x1 - x0), 4);
    c.directions.insert(c.directions.end(), size_t(y1 - y0), 6);
    return c;
}

Contour ellipseContour(int cx, int cy, int rx, int ry)
{
    // Inside rows and their first and last inside column.
    std::vector<int> left, right;
    const int top = cy - ry;
    for (int y = top; y <= cy + ry; ++y) {
        const double t = double(y - cy) / ry;
        const double half = rx * std::sqrt(std::max(0.0, 1.0 - t * t));
        const int reach = int(std::floor(half + 0.5));
        left.push_back(cx - reach);
        right.push_back(cx + reach);
    }
    const int rows = int(left.size());
    Contour c;
    c.startX = left[0];
    c.startY = top;
    std::vector<int> &d = c.directions;
    auto repeat = [&](int code, int count) { d.insert(d.end(), size_t(std::max(count, 0)), code); };
    // Along the top row, down the right side, back along the bottom row and up the left side;
    // every step stays on inside pixels.
    repeat(0, right[0] - left[0]);
    // When the next row is wider the diagonal comes first, when narrower last, so no step lands
    // beyond a row's edge: dx = 3 gives 1, 0, 0 and dx = -3 gives 4, 4, 3.
    for (int r = 0; r + 1 < rows; ++r) {
        const int dx = right[r + 1] - right[r];
        if (dx > 0) {
            repeat(1, 1);
            repeat(0, dx - 1);
        } else if (dx < 0) {
            repeat(4, -dx - 1);
            repeat(3, 1);
        } else {
            repeat(2, 1);
        }
    }
    repeat(4, right[rows - 1] - left[rows - 1]);
    for (int r = rows - 1; r > 0; --r) {
        const int dx = left[r - 1] - left[r];
        if (dx < 0) {
            repeat(5, 1);
            repeat(4, -dx - 1);
        } else if (dx > 0) {
            repeat(0, dx - 1);
            repeat(7, 1);
        } else {
            repeat(6, 1);
        }
    }
    return c;
}

std::vector<uint8_t> shapeMask(const std::vector<Contour> &contours, bool twoRegions,
                               int region2Rows)
{
    // Has to come first, because buildShapeMask writes without bounds checks; an empty mask tells
    // the caller of the refusal.
    if (!checkContours(contours, kWidth, kHeight).empty())
        return {};
    return buildShapeMask(kWidth, kHeight, contours, contours.empty() ? 0 : (twoRegions ? 2 : 1),
                          region2Rows);
}

} // namespace wltenc
