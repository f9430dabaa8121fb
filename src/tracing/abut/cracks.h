// Crack chains: every unit edge of the pixel grid that separates two
// 4-adjacent pixels of different region ids (or a pixel on the picture's
// edge from the outside) lies in exactly one chain. Open chains run from
// junction to junction, closed chains are loops that touch no junction.
//
// Coordinates: the lattice vertex at row y, column x of pixel corners is
// the point (x, y); pixel (r, c) covers x in [c, c + 1], y in [r, r + 1].
// Left and right of a walking direction are as seen on screen with y
// downwards (walking towards +x, the left side is the row above).
#pragma once

#include <cstdint>
#include <vector>

#include "raster/image.h"
#include "tracing/contour/point_chain.h"

namespace velkin::tracing::abut {

// The id of everything outside the picture.
inline constexpr std::int64_t OUT = -2;

// One region id per pixel (one channel): k >= 0 is region k, -1 a pixel
// that belongs to no region. -2 never occurs in a map (it is OUT).
using RegionIdMap = raster::Image<std::int64_t>;

// One border chain. points: the lattice vertices in walking order, one crack
// apart (collinear vertices included, whole-number coordinates). left and
// right: the ids on the two sides, constant along the chain, never equal.
// An open chain starts and ends at junctions (vertices where 3 or 4 cracks
// meet), both ends included, n >= 2; both ends may be the same junction.
// A closed chain passes only vertices of degree 2, has n >= 4 points
// without repeating its first, starts at its top-left vertex going towards
// +x and turns clockwise on screen: its right side is the inside.
struct CrackChain {
    contour::PointChain points;
    std::int64_t left = OUT;
    std::int64_t right = OUT;
    bool closed = false;
    friend bool operator==(const CrackChain&, const CrackChain&) = default;
};

// All chains of the map: first the junction chains (junctions visited in
// row-major order, each junction's free cracks in the order E, W, S, N),
// then the closed loops in row-major order of their top-left crack.
// Compares ids only for equality. A map with no rows or no columns gives
// an empty list; a map with more than one channel -> ValueError.
std::vector<CrackChain> crack_chains(const RegionIdMap& rid);

}  // namespace velkin::tracing::abut
