// The contour engine's entry: the mask of one colour region becomes its
// outline, a list of closed subpaths of lines and cubics.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "core/shapes.h"
#include "raster/image.h"
#include "tracing/contour/point_chain.h"

namespace velkin::tracing::contour {

// The settings of one engine call by name. sigma, err, max_turn_deg,
// corner_window, corner_angle_deg and corner_conc have no engine default
// and must be set (the values below are placeholders); the others carry
// the engine's own defaults. The trace sets every field from its options,
// scaled to the traced picture.
struct ContourSettings {
    double sigma = 0.0;             // blur of the mask (pixels); also sets the padding
    double err = 0.5;               // fit tolerance (pixels); also sets the stray limit
    double max_turn_deg = 0.0;      // turning limit of one cubic (degrees; 0 or less: none)
    double corner_window = 3.0;     // corner window (pixels of arc)
    double corner_angle_deg = 0.0;  // smallest corner turn (degrees)
    double corner_conc = 0.6;       // corner concentration
    double curve_sigma = 0.0;
    double line_len = 0.0;
    double line_band = 1.0;
    double line_dev = 3.0;
    double detect_sigma = 4.0;
    double arc_tol = 0.0;
    double line_radius = 1600.0;
    double min_seg = 0.0;
    double sharpen = 0.0;
    double unshrink = 0.0;
    bool small_loops = false;
};

// The outline of the region `mask` (nonzero inside), in the mask's pixel
// coordinates (pixel (r, c) covers x in [c, c + 1], y in [r, r + 1]): the
// mask padded by int(ceil(3 sigma)) + 2 zeros, blurred when sigma > 0.05
// (Gaussian, zero border, single precision), its iso-contour rings at 0.5
// shifted back by the padding less half a pixel, each fitted by fit_loop.
// A fit that strays (_strays, limit max(4 err, 3) + curve_sigma + sharpen)
// is fitted again with min_seg 0, then with the first seven settings only,
// and replaced by the ring's raw polygon when that still strays - or when
// a later try fits nothing after the first one had a fit. A ring whose
// first fit is empty is dropped. One subpath per kept ring, in ring order,
// each running the way its ring runs (outer outlines clockwise on screen,
// holes counter-clockwise). A negative or non-finite sigma -> ValueError.
std::vector<Subpath> trace_mask_contour(const raster::Mask& mask, double sigma, double err, double max_turn_deg,
                                        double corner_window, double corner_angle_deg, double corner_conc,
                                        double curve_sigma = 0.0, double line_len = 0.0, double line_band = 1.0,
                                        double line_dev = 3.0, double detect_sigma = 4.0, double arc_tol = 0.0,
                                        double line_radius = 1600.0, double min_seg = 0.0, double sharpen = 0.0,
                                        double unshrink = 0.0, bool small_loops = false);

std::vector<Subpath> trace_mask_contour(const raster::Mask& mask, const ContourSettings& s);

namespace detail {

// The stray limit of a ring: max(4 err, 3) + curve_sigma + sharpen.
double stray_limit(double err, double curve_sigma, double sharpen);

// The ring as a polygon: start at its first point, a line to each later
// point, closed implicitly. An empty ring -> IndexError.
Subpath raw_polygon(const PointChain& P);

// The fallback ladder of one ring. fit(rung) gives the fit of rung 0 (all
// settings), 1 (no short-segment clean-up) or 2 (plain fit); a fit with
// segments that strays from P (limit) moves on to the next rung, and the
// raw polygon stands in when rung 2 strays too or when rung 1 or 2 gives
// nothing after rung 0 gave a fit. Nothing when rung 0 gives nothing (or a
// fit without segments). rung1_repeats: rung 1 would repeat rung 0 (the
// clean-up was off already), so it is not asked for.
std::optional<Subpath> fit_ring(const PointChain& P, double limit,
                                const std::function<std::optional<Subpath>(int)>& fit, bool rung1_repeats = false);

}  // namespace detail

}  // namespace velkin::tracing::contour
