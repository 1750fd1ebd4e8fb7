#pragma once

#include "decoderstate.h"

#include <vector>

namespace photodec {

constexpr int kMaxContours = 20;
constexpr int kMaxContourCodes = 2000;

// One chain-coded contour: its start point and the direction of each step (0 to 7; x to the
// right, y downward).
struct Contour {
    int startX = 0;
    int startY = 0;
    std::vector<uint8_t> codes;
};

struct ShapeSegment {
    std::vector<Contour> contours;
    int regionCount = 0; // 0 no contour, 1 one region, 2 two regions
    int region2Rows = 0; // with two regions: the first image rows of the inside form region 2
};

enum class ShapeResult { Ok, BadMarker, TooManyContours, TooManyCodes };

// Reads the shape segment from the stream: background colour or gradient points into the state,
// the contours and the region split into `shape`.
ShapeResult decodeShapeSegment(DecoderState &state, ShapeSegment &shape);

// The width x height mask: 0 outside every contour, 1 inside, 2 for the inside of the first
// region2Rows rows when there are two regions; all 1 when regionCount is 0. Contour points
// outside the image are clipped.
std::vector<uint8_t> buildShapeMask(int width, int height, const std::vector<Contour> &contours,
                                    int regionCount, int region2Rows);

// Even-odd fill of a contour by row-prefix toggling, into a width x height bitmap (all 0 before):
// the contour's region becomes 255, everything outside the image is clipped away.
void fillChainCodeRegion(const Contour &contour, int width, int height, uint8_t *bitmap);

} // namespace photodec
