/*
 * Decodes chain-coded contours from a segment of the stream and turns them into a mask of region
 * labels. Each contour is a start point and a list of directions; filling walks that list three
 * times, for the left edge, the row toggles and the outline itself. The mask is the union of the
 * filled contours, whose upper rows can then be relabelled as a second region.
 */
#include "shape.h"

#include "coefficients.h"

#include <algorithm>

namespace photodec {

namespace {

const int kStepX[8] = {1, 1, 0, -1, -1, -1, 0, 1};
const int kStepY[8] = {0, 1, 1, 1, 0, -1, -1, -1};
// Change of direction for each turn symbol.
const int kTurn[8] = {0, -1, 1, -2, 2, -3, 3, -4};

void toggleRow(uint8_t *bitmap, int width, int height, int y, int x0, int x1)
{
    // Checked before the cast to size_t below, where a negative row would wrap to a huge offset.
    if (y < 0 || y >= height)
        return;
    x0 = std::max(x0, 0);
    x1 = std::min(x1, width - 1);
    uint8_t *row = bitmap + size_t(y) * size_t(width);
    for (int x = x0; x <= x1; ++x)
        row[x] ^= 255;
}

} // namespace

ShapeResult decodeShapeSegment(DecoderState &state, ShapeSegment &shape)
{
    const int32_t length = state.stream.readInt32();
    QmDecoder dec = openSegment(state, length);
    if (!dec.valid())
        return ShapeResult::BadMarker;
    // One model serves the first directions and the turns of all contours, and is not reset
    // between them.
    SymbolModel chain(8);

    state.gradientFlag = dec.decodeRawBits(1);
    if (state.gradientFlag) {
        for (ControlPoint &p : state.controlPoints) {
            p.x = dec.decodeRawBits(9);
            p.y = dec.decodeRawBits(9);
            for (uint8_t &c : p.colour)
                c = uint8_t(dec.decodeRawBits(8));
        }
    } else {
        for (uint8_t &c : state.backgroundColour)
            c = uint8_t(dec.decodeRawBits(8));
    }

    const int count = dec.decodeRawBits(8);
    shape.contours.clear();
    // Stays 0 if a limit below is exceeded, although the state's colours are already replaced and
    // some contours may be filled in by then.
    shape.regionCount = 0;
    shape.region2Rows = 0;
    if (count == 0)
        return ShapeResult::Ok;
    if (count > kMaxContours)
        return ShapeResult::TooManyContours;
    shape.contours.resize(size_t(count));
    for (Contour &contour : shape.contours) {
        const int n = dec.decodeRawBits(16);
        if (n > kMaxContourCodes)
            return ShapeResult::TooManyCodes;
        contour.startX = dec.decodeRawBits(12);
        contour.startY = dec.decodeRawBits(12);
        contour.codes.resize(size_t(n));
        // The first direction is coded even for a contour without steps.
        int direction = dec.decodeSmallSymbol<8>(chain);
        if (n > 0)
            contour.codes[0] = uint8_t(direction);
        for (int i = 1; i < n; ++i) {
            // The mask wraps the sum into 0 to 7 for negative values too: direction 1 with symbol
            // 7 gives 1 - 4 = -3, which becomes 5. The step tables rely on this range.
            direction = (direction + kTurn[dec.decodeSmallSymbol<8>(chain)]) & 7;
            contour.codes[size_t(i)] = uint8_t(direction);
        }
    }
    if (dec.decodeRawBits(1)) {
        shape.regionCount = 2;
        shape.region2Rows = dec.decodeRawBits(15);
    } else {
        shape.regionCount = 1;
    }
    return ShapeResult::Ok;
}

void fillChainCodeRegion(const Contour &contour, int width, int height, uint8_t *bitmap)
{
    int minX = contour.startX;
    int x = contour.startX;
    for (uint8_t d : contour.codes) {
        x += kStepX[d];
        minX = std::min(minX, x);
    }
    // Even-odd fill: a vertical step toggles the row from the bounding box's left edge up to the
    // contour; where the contour turns back vertically, both rows of the step are toggled.
    x = contour.startX;
    int y = contour.startY;
    // Starting at -1 makes a first vertical step downward count as a turn back, so the start row
    // is toggled as well. Horizontal steps leave prev alone.
    int prev = -1;
    for (uint8_t d : contour.codes) {
        const int nx = x + kStepX[d];
        const int ny = y + kStepY[d];
        const int dy = kStepY[d];
        if (dy != 0) {
            if (prev == -dy) {
                toggleRow(bitmap, width, height, y, minX, x);
                toggleRow(bitmap, width, height, ny, minX, nx);
            } else {
                toggleRow(bitmap, width, height, ny, minX, nx);
            }
            prev = dy;
        }
        x = nx;
        y = ny;
    }
    // The outline is set last, since a later toggle would clear it again. It also completes the
    // fill: a square walked from (1,1) over (3,1), (3,3) and (1,3) has column 1 toggled twice in
    // each row, so only columns 2 and 3 are 255 until the outline adds column 1.
    x = contour.startX;
    y = contour.startY;
    auto mark = [&](int px, int py) {
        if (px >= 0 && px < width && py >= 0 && py < height)
            bitmap[size_t(py) * size_t(width) + size_t(px)] = 255;
    };
    mark(x, y);
    for (uint8_t d : contour.codes) {
        x += kStepX[d];
        y += kStepY[d];
        mark(x, y);
    }
}

std::vector<uint8_t> buildShapeMask(int width, int height, const std::vector<Contour> &contours,
                                    int regionCount, int region2Rows)
{
    const size_t size = size_t(width) * size_t(height);
    std::vector<uint8_t> mask(size, 0);
    if (regionCount == 0) {
        std::fill(mask.begin(), mask.end(), uint8_t(1));
        return mask;
    }
    std::vector<uint8_t> bitmap(size);
    for (const Contour &contour : contours) {
        // Toggling needs a bitmap of zeros; what the previous contour left would invert the fill.
        std::fill(bitmap.begin(), bitmap.end(), uint8_t(0));
        fillChainCodeRegion(contour, width, height, bitmap.data());
        // A union: 1 wherever some contour's region is (written as an OR over plain pointers,
        // which becomes vector code).
        uint8_t *__restrict to = mask.data();
        const uint8_t *__restrict from = bitmap.data();
        for (size_t i = 0; i < size; ++i)
            to[i] |= uint8_t(from[i] == 255);
    }
    // Relabelling waits until the union is complete, because OR-ing 1 into a 2 would give 3. The
    // row count comes from 15 bits and can exceed the image, hence the limit to height.
    if (regionCount == 2 && region2Rows > 0) {
        const size_t end = size_t(std::min(region2Rows, height)) * size_t(width);
        for (size_t i = 0; i < end; ++i)
            if (mask[i] == 1)
                mask[i] = 2;
    }
    return mask;
}

} // namespace photodec
