// Exact Euclidean distance transform with nearest-feature indices
// (scipy.ndimage.distance_transform_edt, unit sampling, return_indices).
//
// Every non-zero pixel gets the distance between its centre and the centre
// of the nearest zero pixel, sqrt(dr^2 + dc^2) in double; zero pixels get 0
// and are their own nearest pixel. The nearest pixel is found with the
// linear-time separable feature transform of Maurer, Qi and Raghavan, the
// algorithm scipy uses, and ties are settled as scipy settles them: first
// along each column, the nearest zero pixel of that column, the upper one on
// a tie; then along each row, among those column candidates the nearest one,
// the one from the leftmost column on a tie. Ties never change a distance.
//
// A picture without any zero pixel: every distance is +infinity and every
// index is -1 (rows and columns alike). A picture of zero size gives empty
// images.
#pragma once

#include <cstdint>

#include "raster/image.h"

namespace velkin::raster {

struct FeatureTransform {
    ImageD distance;  // H x W (empty when not asked for)
    ImageI rows;      // H x W: row of the nearest zero pixel
    ImageI cols;      // H x W: column of the nearest zero pixel
};

// Distances only (cheaper: no index images are kept).
ImageD distance_transform_edt(const Mask& m);

// Distances (when with_distance) and the nearest-feature indices.
FeatureTransform distance_transform_edt_indices(const Mask& m, bool with_distance = true);

namespace detail {
// The transform's row pass for row r: fr[c] is the row of column c's nearest
// feature (-1: none). Writes the column of every column's nearest feature
// into best (its row is fr[best[c]]), using g (w entries) for the lower
// envelope; false when no column has a candidate.
bool nearest_in_row(int r, const std::int32_t* fr, int w, std::int32_t* g, std::int32_t* best);
}  // namespace detail

}  // namespace velkin::raster
