// Connected components (scipy.ndimage.label, find_objects, a bincount of the
// labels) and hole filling (binary_fill_holes).
//
// Components are numbered 1..n in the raster order of their first pixel
// (rows from the top, each row from the left), the numbering scipy's label
// produces; 0 marks pixels outside every component.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "raster/image.h"

namespace velkin::raster {

enum class Connectivity {
    Four = 4,   // edge neighbours only: the 3 x 3 cross
    Eight = 8,  // edge and corner neighbours: the full 3 x 3 square
};

struct Labels {
    ImageI labels;  // component number per pixel, 0 = not set
    int count = 0;  // n
};

// The components of the non-zero pixels of m.
Labels label(const Mask& m, Connectivity conn);

struct ValueLabels {
    ImageI labels;                     // component number per pixel, 0 = skipped
    int count = 0;                     // n
    std::vector<std::int32_t> values;  // values[i - 1]: the pixel value of component i
};

// The components of a label image: neighbouring pixels (by `conn`) belong to
// one component when their values are equal. Pixels whose value equals
// `skip` belong to none (number 0). Numbered like label(); components of
// different values never share a number, so one image serves every ink.
ValueLabels label_values(const ImageI& img, Connectivity conn, std::optional<std::int32_t> skip = std::nullopt);

// The half-open box of every label 1..count (entry i - 1 for label i), like
// scipy's find_objects; a label with no pixel gets an empty Box{} (scipy's
// None). Values <= 0 or > count are ignored.
std::vector<Box> find_objects(const ImageI& labels, int count);

// Pixel count per label value 0..count (count + 1 entries, entry 0 = the
// unlabelled pixels), numpy's bincount with minlength count + 1. Values
// below 0 or above count are ignored.
std::vector<long long> label_sizes(const ImageI& labels, int count);

// binary_fill_holes: the non-zero pixels of m, plus every zero pixel from
// which no path of zero pixels (connected by `background`, edge neighbours
// by default, scipy's default structure) leads to the picture's border.
Mask fill_holes(const Mask& m, Connectivity background = Connectivity::Four);

}  // namespace velkin::raster
