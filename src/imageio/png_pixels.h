// The two ways decode_png gets a PNG's pixels (RGBA, 8 bits per sample).
// Inside the codec layer and its tests only.
#pragma once

#include <cstdint>

#include "imageio/formats.h"
#include "raster/image.h"

namespace velkin::imageio::detail {

// Without libpng, for the plain layouts (8 bits per sample, not interlaced;
// grey, grey + alpha, RGB, RGBA, palette; tRNS as libpng takes it): every
// chunk up to the last IDAT checked (CRC), the whole stream inflated at once,
// the rows unfiltered here. False, with `out` untouched, whenever the file is
// anything else or anything in it is off (a CRC, the stream, a filter byte,
// a chunk libpng would refuse or treat on its own terms): libpng then reads
// it and says what is wrong.
bool png_pixels_direct(const Source& src, std::uint32_t width, std::uint32_t height,
                       raster::Image<std::uint8_t>& out);

// Through libpng, for every layout; its errors raised as the decoder's.
void png_pixels_libpng(const Source& src, std::uint32_t width, std::uint32_t height,
                       raster::Image<std::uint8_t>& out);

}  // namespace velkin::imageio::detail
