// The blurred region mask the contour engine draws its iso-lines on.
#pragma once

#include <vector>

#include "raster/image.h"
#include "tracing/contour/marching.h"

namespace velkin::tracing::contour {

struct BlurredMask {
    raster::ImageF field;
    // Unless `every_sample`: per row of the field, the sorted, disjoint spans
    // of the samples the filter had to sum. Every other sample is a constant
    // fixed by its window alone (only zeros, or only ones), and no two
    // neighbouring samples (edge or corner) outside the spans hold different
    // constants.
    std::vector<std::vector<SampleSpan>> spans;
    bool every_sample = true;
};

// The mask (nonzero inside) padded by `pad` zeros on every side as a float
// field of 0 and 1, then, when sigma > 0.05, filtered by
// raster::gaussian_filter (zero border) - to the last bit the same field.
// Where the kernel's window holds only zeros or only ones the filter's value
// is a constant, so the sums are only worked out near the mask's outline.
// A negative pad -> ValueError; sigma > 0.05 that is not finite -> the
// filter's ValueError.
BlurredMask blur_mask(const raster::Mask& mask, int pad, double sigma);

// blur_mask's field alone.
raster::ImageF blurred_mask(const raster::Mask& mask, int pad, double sigma);

}  // namespace velkin::tracing::contour
