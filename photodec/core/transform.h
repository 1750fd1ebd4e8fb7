#pragma once

#include <cstdint>
#include <vector>

namespace photodec {

// Label values of the split label planes besides 0, 1 and 2: markers of samples that the split
// moved from the high half into the low half.
enum : uint8_t {
    kMovedInRow = 128,
    kMovedInColumn = 129,
    kMovedInBoth = 130,
};

// Carries a label plane (rows x columns, both multiples of 2^levels) through `levels` levels of
// the label split, in place: lone samples of label 1 at odd positions move into the low half.
void splitLabels(uint8_t *labels, int rows, int columns, int levels);

// One run of n samples of a line: Lo and Hi are scaled in place, out receives the samples.
void inverseLifting53(int64_t *out, int64_t *lo, int64_t *hi, int parity, int n);

// The shape-adaptive inverse transform of one plane: coefficients (rows x columns) become samples
// clamped to 0 .. 255 in the first height rows and width columns of `samples`. regionLabels tells
// which samples are inside the shape (> 0); samples outside end as 0.
void inverseTransformPlane(const int32_t *coefficients, const uint8_t *regionLabels, int rows,
                           int columns, int levels, int width, int height, uint8_t *samples);

} // namespace photodec
