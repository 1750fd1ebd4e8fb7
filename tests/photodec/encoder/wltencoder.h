#pragma once

// wltencoder: a test-only encoder for the portrait records that photodec's `unpack` decodes.
//
// It writes the 1024-byte photo record of a 102 x 126 picture: the flags byte (wavelet levels L,
// shape flag S, plane count P), the optional shape segment (chain-coded contours, one or two
// regions, a plain or gradient background), one coefficient pass per region (shape-adaptive 5/3
// wavelet, zerotree bit planes, QM arithmetic coding), the record mask over bytes 10 to 1023 and
// zero padding. Every step mirrors the decoder step by step, so a record decodes into a picture
// that the encoder can predict.
//
// Nothing here is used by the programs; tests, fuzz seeds and benchmarks link it.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace wltenc {

constexpr int kWidth = 102;
constexpr int kHeight = 126;
constexpr int kPixels = kWidth * kHeight;
constexpr int kRecordSize = 1024;
constexpr int kStreamSize = 1020; // "WL", width, height, then record bytes 10 .. 1023 unmasked

// Sample planes, kWidth x kHeight each, rows top-down. Colour pictures fill y, cb and cr; grey
// pictures (P = 1) fill y only.
struct Planes {
    std::vector<uint8_t> y, cb, cr;
};

// A chain-coded contour: start point and direction codes, 0 right, 1 right-down, 2 down,
// 3 left-down, 4 left, 5 left-up, 6 up, 7 right-up (y grows downward). A closed outline returns to
// its start. Every point must lie inside the picture.
struct Contour {
    int startX = 0;
    int startY = 0;
    std::vector<int> directions;
};

// A control point of a gradient background; colour bytes red, green, blue.
struct ControlPoint {
    int x = 0;
    int y = 0;
    std::array<uint8_t, 3> colour{{0, 0, 0}};
};

struct Options {
    int levels = 3;     // L, 0 .. 15 (the decoder takes at most 7)
    int shapeFlag = 0;  // S, 0 .. 3; 0 writes no shape segment
    int planes = 3;     // P: 3 colour (Y, Cb, Cr), 1 grey

    // Shape segment (shapeFlag >= 1). No contour means no shape: the whole picture is inside.
    std::vector<Contour> contours;
    bool twoRegions = false;   // split the inside: its first region2Rows picture rows are region 2
    int region2Rows = 0;       // 0 .. 32767
    bool gradient = false;     // background: gradient through the four points, else the colour
    std::array<ControlPoint, 4> points{};
    std::array<uint8_t, 3> background{{255, 255, 255}};

    // Coefficient coding: every plane is coded down to bit plane 0 when it fits.
    // M of the coefficient pass of region 1 and of region 2; 0 chooses the smallest length that
    // holds every plane whole. With an explicit length, planes that do not fit are cut at a point
    // where the decoder's stop rule ends them exactly; at a few lengths no such point exists and
    // encoding fails.
    std::array<int, 2> passLength{{0, 0}};
    // With automatic lengths: when the whole code does not fit the record, cut the planes to fit
    // instead of failing (a length without an exact cut is given up for a slightly shorter one).
    bool allowTruncation = false;
    // Let the last pass's length field reach to the end of the stream, as card records do: its
    // plane budgets add up to 26 bytes more than the length field, so the last plane's budget
    // reaches past the end. That plane must then be coded whole inside the record (the decoder
    // reads past the end as zeros, so it cannot be cut there); encoding fails otherwise.
    bool fillLikeCards = false;

    uint8_t recordMask = 0;                  // XOR mask of record bytes 10 .. 1023
    std::array<uint8_t, 10> leadingBytes{};  // record bytes 0 .. 9 (never read by the decoder)
};

// Where the decoder's stop rule ends a cut plane: right after a symbol of the low band, of a
// detail band (levels 2 .. L or level 1) or of the refinement pass, which the decoder then drops,
// or at the start of a pass or band.
enum class CutPoint { None, PassOrBand, LowBand, Detail, Finest, Refinement };

// What the encoder wrote and what it expects the decoder to produce.
struct Result {
    bool ok = false;
    std::string error;                 // why encoding failed
    std::vector<uint8_t> record;       // kRecordSize bytes

    int streamBytes = 0;               // stream bytes the decoder reads (header included)
    std::array<int, 2> passLength{{0, 0}};  // M written for each pass (0: pass absent)
    std::array<std::array<bool, 3>, 2> cut{};  // plane coded only partly (stop rule)
    // Where each cut plane ends. The dropped symbol is written, where the cut allows, as one that
    // would change the picture if the decoder applied it (a new significant coefficient or a
    // refinement bit 1).
    std::array<std::array<CutPoint, 3>, 2> cutPoint{};
    std::vector<uint8_t> regionLabels; // kWidth x kHeight: 0 outside, 1 or 2 inside
    // The decoder's samples as this encoder predicts them (after the inverse transform and the
    // clamp; 0 outside the shape), one plane per coded plane.
    Planes predictedPlanes;
    // Predicted output rows top-down, 3 bytes a pixel red, green, blue (grey: red = green = blue).
    // Empty for a gradient background, which the encoder does not render.
    std::vector<uint8_t> predictedRgb;
};

// Encodes a picture given as sample planes (Y, Cb, Cr or grey).
Result encodePlanes(const Planes &planes, const Options &options);

// Encodes a picture given as kWidth x kHeight pixels, rows top-down, bytes red, green, blue.
// Colour: converted to Y, Cb, Cr; grey (P = 1): the luminance is coded.
Result encodeRgb(const std::vector<uint8_t> &rgb, const Options &options);

// The colour conversion the encoder uses (full-range BT.601, rounded and clamped) and the
// decoder's conversion back (truncating, clamped).
void rgbToYcbcr(uint8_t r, uint8_t g, uint8_t b, uint8_t &y, uint8_t &cb, uint8_t &cr);
void ycbcrToRgb(int y, int cb, int cr, uint8_t &r, uint8_t &g, uint8_t &b);

// Closed outlines for tests: a rectangle from (x0, y0) to (x1, y1) inclusive, traced clockwise
// from its top-left corner; an ellipse-like outline traced along the pixel border of the
// ellipse's inside.
Contour rectangleContour(int x0, int y0, int x1, int y1);
Contour ellipseContour(int cx, int cy, int rx, int ry);

// The region-label mask the decoder builds from the contours (0 outside, 1 or 2 inside),
// kWidth x kHeight; empty when a contour leaves the picture.
std::vector<uint8_t> shapeMask(const std::vector<Contour> &contours, bool twoRegions,
                               int region2Rows);

} // namespace wltenc
