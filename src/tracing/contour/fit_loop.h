// Loop fitting: one closed contour ring becomes a closed outline of lines
// and cubics - a whole circle, one smooth curve from its point of most
// bend, its straight runs joined by arcs and curves, or pieces between its
// corners - cleaned of too-short segments last.
#pragma once

#include <optional>

#include "core/shapes.h"
#include "tracing/contour/point_chain.h"

namespace velkin::tracing::contour {

// A loop shorter than this many corner windows that is not round gets its
// corners searched again with a window of a sixteenth of its length.
inline constexpr double SMALL_LOOP_LEN = 12.0;
// A loop counts as round when its points stray from their fitted circle by
// at most this share of the radius.
inline constexpr double ROUND_SHARE = 0.08;
// The smoothing sigma of a small loop without corners is at most its point
// count divided by this.
inline constexpr double SMALL_LOOP_SHARE = 24.0;

// The closed outline of the ring P (first point not repeated), running the
// way P runs. Lengths in pixels, angles in radians:
//  err           fit tolerance (also sets the straight-cubic tolerance
//                eps_line = max(0.02, 0.08 err));
//  max_turn      turning limit of one fitted cubic;
//  corner_window corner window (arc length); tan_span = max(1, window / 3);
//  corner_angle  smallest corner turn; 0 or less: no corners;
//  corner_conc   corner concentration;
//  curve_sigma   smoothing along the ring;
//  line_len      shortest straight run (0 or less: no straight runs);
//  line_band, line_dev (degrees), detect_sigma, line_radius: the straight-run
//                search;
//  arc_tol       fillet tolerance; above 0 also allows the whole-circle shape;
//  min_seg       minimum segment length of the final clean-up;
//  sharpen       corner sharpening radius (0: no corner is rebuilt);
//  unshrink      share of the smoothing's pull on bends given back;
//  small_loops   small loops keep their size and shape (smoothing capped,
//                corners searched again on small loops that are not round).
// Nothing only when the ring has no corners, no straight runs, and the
// chord across its seam has no length (e.g. all points equal). An empty
// ring -> ValueError.
std::optional<Subpath> fit_loop(const PointChain& P, double err, double max_turn, double corner_window,
                                double corner_angle, double corner_conc, double curve_sigma = 0.0,
                                double line_len = 0.0, double line_band = 1.0, double line_dev = 3.0,
                                double detect_sigma = 4.0, double arc_tol = 0.0, double line_radius = 1600.0,
                                double min_seg = 0.0, double sharpen = 0.0, double unshrink = 0.0,
                                bool small_loops = false);

namespace detail {

// The index of the ring's point of most bend: the absolute turning angle
// at every point, averaged cyclically over w points (i - w / 2 ..
// i - w / 2 + w - 1, wrapping as often as a window longer than the ring
// needs); the first of equal largest values.
int seam_index(const PointChain& raw, int w);

}  // namespace detail

}  // namespace velkin::tracing::contour
