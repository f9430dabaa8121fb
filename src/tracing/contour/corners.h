// Corner detection on closed outlines by turning angle over a long and a
// short arc window, strongest corners first.
#pragma once

#include <vector>

#include "tracing/contour/point_chain.h"

namespace velkin::tracing::contour {

// The corners of the closed loop P (the closing segment belongs to it):
// points whose turning between the chords to the points one `window` of arc
// behind and ahead is at least min_angle, and whose turning over a third of
// the window is at least `concentration` times that. Taken strongest first
// (ties in index order); each accepted corner bars the `reach` points on
// either side (reach = the number of arc positions from point 0 below one
// window, at least 1). Returns the indices ascending; empty for fewer than
// 8 points or a loop shorter than 6 windows.
std::vector<int> find_corners(const PointChain& P, double window, double min_angle, double concentration);

namespace detail {

// The turning angle (0 .. pi) of every point between the chord from the
// first point more than w behind it and the chord to the first point at
// least w ahead of it, around the loop. s holds the n arc positions of the
// points from point 0 and total the loop length.
std::vector<double> corner_angles(const PointChain& P, const std::vector<double>& s, double total, double w);

}  // namespace detail

}  // namespace velkin::tracing::contour
