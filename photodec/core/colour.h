#pragma once

#include "decoderstate.h"

#include <cstdint>
#include <vector>

namespace photodec {

// Colour conversion with truncation toward zero, each byte clamped to 0 .. 255: rgb = R, G, B.
void ycbcrToRgb(int y, int cb, int cr, uint8_t *rgb);

// The same for a row of n samples, into separate red, green and blue rows.
void convertRow(const uint8_t *y, const uint8_t *cb, const uint8_t *cr, int n, uint8_t *r, uint8_t *g,
                uint8_t *b);

// Fills a width x height image of three-byte pixels (all 0 before) with the gradient through the
// `count` points (polygon scan conversion, colours interpolated along the edges and across each
// span). Points and spans outside the image are clipped.
void renderGradient(uint8_t *image, int width, int height, const ControlPoint *points, int count);

// The colour composer (three planes): converts the planes' samples, paints the background (plain
// colour or gradient) outside the shape and smooths the background pixels along the outline.
// Appends height rows of 3 x width bytes (R, G, B) to `rows`.
void composeWltImage(DecoderState &state, std::vector<uint8_t> &rows);

// The grey composer (one plane): plane 0's samples, delivered as R = G = B; no background.
void composeGreyImage(const DecoderState &state, std::vector<uint8_t> &rows);

} // namespace photodec
