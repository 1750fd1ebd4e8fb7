#pragma once

// The shape segment of a photo record: its writer and the region mask the decoder builds from it.

#include "wltencoder.h"

#include <string>
#include <vector>

namespace wltenc {

constexpr int kMaxContours = 20;
constexpr int kMaxChainCodes = 2000;

// Checks that the contours fit the segment's fields and stay inside the picture; empty when they
// do, else the reason.
std::string checkContours(const std::vector<Contour> &contours, int width, int height);

// The filled bitmap of one contour over its bounding box (255 inside), as the decoder fills it:
// even-odd by toggling row prefixes at vertical steps, then every contour point set.
struct FilledContour {
    int minX = 0, minY = 0, width = 0, height = 0;
    std::vector<uint8_t> bitmap;
};
FilledContour fillChainCodeRegion(const Contour &contour);

// The width x height mask: 0 outside, 1 inside, 2 in the inside's first region2Rows rows when
// there are two regions; all 1 when there is no contour.
std::vector<uint8_t> buildShapeMask(int width, int height, const std::vector<Contour> &contours,
                                    int regionCount, int region2Rows);

// The coded shape segment, 0x6F first, sized so that the decoder (which reads at most all but
// the segment's last byte) sees every coded byte.
std::vector<uint8_t> writeShapeSegment(const Options &options);

} // namespace wltenc
