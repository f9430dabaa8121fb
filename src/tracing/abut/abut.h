// Shared-border tracing: every border between two regions of a region-id
// picture is traced once, fitted once, and handed forwards to the region on
// its left and backwards to the region on its right, so neighbouring shapes
// meet edge to edge along exactly the same curves.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "core/shapes.h"
#include "tracing/abut/cracks.h"
#include "tracing/abut/rings.h"
#include "tracing/contour/point_chain.h"

namespace velkin::tracing::abut {

// The fitting parameters handed to the contour engine's steps. Lengths in
// pixels of the region-id picture, angles in radians except line_dev
// (degrees). A closed chain passes all of them, in this order, to
// contour::fit_loop (with no corner sharpening); an open chain uses them as
// noted. The defaults are what the trace fills in at scale 1 with the
// default options.
struct AbutParams {
    double err = 0.5;                     // fit tolerance; open chains: eps_line = max(0.02, 0.08 err)
    double max_turn = 1.5707963267948966; // turning limit of one cubic (0: none)
    double corner_window = 3.0;           // corner window; corners nearer an open chain's end are ignored
    double corner_angle = 1.0471975511965976;
    double corner_conc = 0.6;
    double curve_sigma = 1.5;             // smoothing along the chain, in chain points
    double line_len = 10.0;               // shortest straight run; 0 or less: no straight runs
    double line_band = 1.5;
    double line_dev = 3.0;                // degrees
    double detect_sigma = 2.5;
    double arc_tol = 1.0;
    double line_radius = 800.0;
    double min_seg = 1.5;                 // shortest segment left by the clean-up
    double unshrink = 0.0;
    bool small_loops = false;             // closed chains only
    friend bool operator==(const AbutParams&, const AbutParams&) = default;
};

// The rings of every region of rid (ids >= 0) that borders at least one
// chain, keyed by id in the order the ids are first met along the chains.
// Every ring has its region on its left. A chain whose fit fails with an
// error, or gives nothing or no segments, is drawn as its lattice polyline
// instead (a closed one with its closing line written out). With
// straight_tol > 0 an open chain whose lattice points all lie within
// min(straight_tol, 0.012 x its chord) of the chord becomes one line. Every
// open chain starts exactly at its first lattice point and ends exactly at
// its last. Errors outside the fitting of one chain reach the caller.
RegionRings abut_regions(const RegionIdMap& rid, const AbutParams& p, double straight_tol = 0.0);

// (start, segs) of an open chain with lattice points P as one line from
// start to P's last point, when segs has more than one segment, P's ends
// are more than 1e-9 apart and no point of P lies farther than
// min(tol, 0.012 x chord) from the line through P's ends. Otherwise
// (start, segs) comes back value-equal to what was given. Empty P ->
// IndexError.
Subpath _straighten(const Point& start, const std::vector<Segment>& segs, const contour::PointChain& P,
                    double tol);

namespace detail {

// Fits one chain: (points, closed, params) -> the fitted path, or nothing.
using ChainFitter =
    std::function<std::optional<Subpath>(const contour::PointChain&, bool, const AbutParams&)>;

// abut_regions with the chain fitter given (abut_regions passes fit_chain);
// a test hook for the fallback paths. fallbacks, when given, counts the
// chains drawn as their polyline.
RegionRings abut_regions_with(const RegionIdMap& rid, const AbutParams& p, double straight_tol,
                              const ChainFitter& fit, int* fallbacks = nullptr);

}  // namespace detail

}  // namespace velkin::tracing::abut
