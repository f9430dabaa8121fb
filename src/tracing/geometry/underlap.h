// Region underlap: every region reaches a few pixels under the regions drawn
// after it, so that no seam between two separately traced fills lets the
// background show through.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "raster/image.h"

namespace velkin::tracing {

// One connected region of one ink, as the trace builds it. Regions are kept
// in drawing order: the first is drawn first and lies underneath.
struct InkRegion {
    std::int64_t area = 0;             // pixel count of `filled` when the region was made
    raster::Box sl;                    // the region's box in traced pixels
    raster::Mask filled;               // box-sized: the region's pixels, holes filled
    std::array<double, 3> ink_rgb{};   // fill colour, RGB 0..255, not rounded
};

// Grows every region by up to r pixels (the disc dy^2 + dx^2 <= r^2 + 0.5)
// into the pixels of the regions drawn after it, and nowhere else. With
// margin > 0 a grown pixel must also lie farther than margin (centre to
// centre) from every pixel that belongs neither to the region nor to a
// later one. Boxes widen by r (plus ceil(margin) + 1 with a margin) on
// every side, cut to the picture {rows, columns}; masks get the widened
// box's size; areas and colours stay. Only the pixels of later regions'
// ungrown masks count, so one region's growth never makes room for
// another's.
//
// r <= 0 or fewer than two regions: the regions come back as they were
// (value-equal; pass the list in with std::move to avoid a copy).
// A box outside the picture or a mask of another size -> ValueError; a
// margin that is infinite -> ValueError.
std::vector<InkRegion> underlap_regions(std::vector<InkRegion> regions, std::array<int, 2> shape, int r,
                                        double margin = 0.0);

namespace detail {

// Row helpers of the region masks. copy_nonzero: dst[x] = 1 where
// src[x] != 0, else 0, for x < n. next_byte: the first x in [from, n) with
// row[x] == value in a row of 0 and 1 bytes; n when there is none.
void copy_nonzero(const std::uint8_t* src, std::uint8_t* dst, int n);
int next_byte(const std::uint8_t* row, int from, int n, std::uint8_t value);

}  // namespace detail

}  // namespace velkin::tracing
