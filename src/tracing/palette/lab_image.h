// L*a*b* conversion and colour ranges of whole pictures, for the palette, the
// labels and the cleanup passes. The conversion of single colours and lists
// is core/lab.h; its names are the tracer's names too.
#pragma once

#include "core/lab.h"
#include "raster/image.h"

namespace velkin::tracing {

using core::delta_e;
using core::Lab;
using core::Lab64;
using core::linear_to_lab;
using core::Rgb;
using core::srgb_linearise;
using core::srgb_to_lab;
using core::to_lab32;
using core::to_lab64;

// A three-channel picture to a three-channel L*a*b* picture of the same
// shape. Any other channel count: ValueError.
raster::ImageF srgb_to_lab(const raster::ImageF& rgb);

// For every pixel of a three-channel picture, the largest of its three
// per-channel ranges (maximum minus minimum, float32) over the size x size
// window around it, the window cut to the picture (an even window reaches
// size / 2 up and left, size / 2 - 1 down and right). The flat-area and edge
// masks threshold this in plain 0..255 RGB units. size < 1: ValueError.
raster::ImageF local_range(const raster::ImageF& rgb, int size);

// 1 where local_range(rgb, size) is at least `threshold`, else 0, made
// without the range picture (the range is never NaN). Errors as local_range.
raster::Mask local_range_at_least(const raster::ImageF& rgb, int size, float threshold);

// 1 where `valid` is set and local_range_at_least(rgb, size, threshold) is
// not, else 0 (the flat areas of the palette), in one pass. Errors as
// local_range_at_least, and ValueError when valid differs from rgb in size.
raster::Mask local_range_under(const raster::ImageF& rgb, int size, float threshold, const raster::Mask& valid);

}  // namespace velkin::tracing
