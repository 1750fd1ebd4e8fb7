#pragma once

// The shape-adaptive 5/3 wavelet of the photo records: label splitting, the forward transform the
// encoder uses and the inverse the decoder runs (kept here to predict decoded pictures and to test
// the forward transform against it).
//
// Planes are paddedHeight rows of paddedWidth ints, row-major.

#include <vector>

namespace wltenc {

struct PlaneGeometry {
    int width = 0;        // picture width W
    int height = 0;       // picture height H
    int levels = 0;       // L
    int paddedWidth = 0;  // ((W + 2^L - 1) >> L) << L
    int paddedHeight = 0;

    static PlaneGeometry make(int width, int height, int levels);
    int size() const { return paddedWidth * paddedHeight; }
};

// Label markers of samples moved from the high half of a line into its low half.
constexpr int kRowMoved = 128;
constexpr int kColumnMoved = 129;
constexpr int kColumnMovedFromRowMoved = 130;

// Carries a label plane through `levels` levels of the label split, in place.
void splitLabels(std::vector<int> &labels, const PlaneGeometry &g, int levels);

// Rounds half away from zero, in double precision.
int roundHalfAway(double x);

// One segment of one line of the inverse transform (scales lo and hi in place).
void inverseLifting53(int *out, int *lo, int *hi, int parity, int n);

// Forward transform of one plane: samples where `regionLabels` >= 1 (other samples are ignored)
// become the coefficients the decoder's inverse turns back into them. The result is 0 wherever
// the split labels are 0.
std::vector<int> forwardTransform(const std::vector<int> &samples,
                                  const std::vector<int> &regionLabels, const PlaneGeometry &g);

// The decoder's inverse transform: coefficients back to samples, clamped to 0 .. 255 inside the
// picture; 0 in the padding and wherever no segment covers a sample.
std::vector<int> inverseTransform(const std::vector<int> &coefficients,
                                  const std::vector<int> &regionLabels, const PlaneGeometry &g);

} // namespace wltenc
