// Preparing a picture for the trace: edge-preserving denoise, the whole-factor
// enlargement behind hi-res tracing, and the artboard size.
#pragma once

#include <cstdint>
#include <functional>

#include "raster/image.h"
#include "tracing/constants.h"

namespace velkin::tracing {

// Edge-preserving smoothing by colour distance: each colour becomes a mean
// over the disc dy^2 + dx^2 <= radius^2 + 0.5, weighted by spatial distance,
// colour difference (scale `sigma`, 0..255 units) and the neighbour's alpha.
// Alpha is kept. With sigma <= 0 the input comes back unchanged (`changed`
// tells which happened). radius must be at least 1.
raster::ImageF denoise(const raster::ImageF& rgba, double sigma, int radius = DENOISE_RADIUS,
                       bool* changed = nullptr);
// The same in the picture's own memory (the result is the picture, moved):
// no second whole picture alive at once.
raster::ImageF denoise(raster::ImageF&& rgba, double sigma, int radius = DENOISE_RADIUS, bool* changed = nullptr);

// Enlarges a float RGBA picture (values 0..255) by a whole factor with bicubic
// interpolation on premultiplied 8-bit colours; with `antiring` every value is
// limited to the range of the 2 x 2 source block around it. Whole numbers out.
raster::ImageF upscale(const raster::ImageF& rgba, int factor, bool antiring = false);

// upscale() without the enlarged picture: blocks of its output rows [r0, r1)
// go to sink(r0, r1, rows) as RGBA floats (4 x width values a row, back to
// back), every row once. Blocks are made side by side, so sink is called from
// several threads at once, each time for other rows.
void upscale_rows(const raster::ImageF& rgba, int factor, bool antiring,
                  const std::function<void(int, int, const float*)>& sink);

// upscale_rows() flattened for the trace as the rows are made, without the
// RGBA floats: enlarged pixel i (rows back to back) gets its colour at
// rgb[3 i], rgb[3 i + 1], rgb[3 i + 2] and valid[i]. With `white` the colour
// is c a + 255 (1 - a) in single precision (c the straight colour, a the
// opacity / 255) and every pixel is valid; otherwise it is c, and a pixel is
// transparent (transparent[i] = 1, valid[i] = 0) when a < 0.5, else
// transparent[i] = 0, valid[i] = 1 (transparent is not used with `white`).
// Returns whether some pixel was transparent.
bool upscale_flat(const raster::ImageF& rgba, int factor, bool antiring, bool white, float* rgb,
                  std::uint8_t* valid, std::uint8_t* transparent);

// The enlarged length of n pixels (MemoryError when too long; factor < 1:
// ValueError).
int upscaled_length(int n, int factor);

// Factor from picture pixels to output units so that a picture smaller than
// `min_mp` megapixels gets an artboard of at least that area (1.0 otherwise).
double artboard_scale(std::int64_t w, std::int64_t h, double min_mp);

}  // namespace velkin::tracing
