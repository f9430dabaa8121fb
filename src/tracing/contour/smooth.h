// Gaussian smoothing of point chains along their length: closed rings with
// a periodic kernel, open chains with their end points pinned.
//
// Both smoothers return a chain of as many points as they are given. When
// they do not smooth, the result is a value-equal copy of the input (tests
// and callers compare values, not identity).
#pragma once

#include <vector>

#include "raster/filters.h"
#include "tracing/contour/point_chain.h"

namespace velkin::tracing::contour {

// Smooths a closed ring (first point not repeated): x and y each filtered
// with a Gaussian of sigma_pts points, wrap-around ends, kernel cut at 4
// sigma. sigma_pts <= 0.3 returns P unchanged. unshrink > 0 gives back
// that share of the pull on tight bends: G + unshrink * (G - GG), GG being
// G filtered once more. A NaN or infinite sigma_pts -> ValueError.
PointChain smooth_closed(const PointChain& P, double sigma_pts, double unshrink = 0.0);

// Smooths an open chain whose first and last points stay exactly where they
// are. The chain is extended at each end by the point reflections of its
// k = min(n - 2, ceil(4 sigma_pts)) nearest points through the end point,
// filtered with nearest-sample ends and cut back to its n points.
// sigma_pts <= 0.3 or fewer than 5 points returns P unchanged. A NaN or
// infinite sigma_pts -> ValueError.
PointChain smooth_open(const PointChain& P, double sigma_pts, double unshrink = 0.0);

namespace detail {

// The Gaussian along a chain with the unshrink step (mode Wrap or Nearest).
PointChain _gauss(const PointChain& Q, double sigma_pts, raster::BorderMode mode, double unshrink);

// One column filtered as raster::gaussian_filter1d does. A kernel far
// longer than the line is never built: its taps are folded onto the line
// with closed-form sums of the Gaussian (Euler-Maclaurin), which agree with
// the tap-by-tap sums to rounding.
std::vector<double> chain_gaussian(const std::vector<double>& x, double sigma, raster::BorderMode mode);

}  // namespace detail

}  // namespace velkin::tracing::contour
