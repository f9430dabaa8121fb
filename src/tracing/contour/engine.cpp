/*
 * Turns a region mask into fitted subpaths. The mask is padded and blurred, its contour rings at
 * level 0.5 are extracted, and each ring is shifted back to mask coordinates and passed through
 * fit_ring, which tries simpler fits while the result strays. Rings are handled in parallel, each
 * task working on its own ring and result slot, and the slots are then gathered in ring order.
 */
#include "tracing/contour/engine.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/errors.h"
#include "core/numeric.h"
#include "core/parallel.h"
#include "tracing/contour/blur.h"
#include "tracing/contour/fit_loop.h"
#include "tracing/contour/marching.h"
#include "tracing/contour/strays.h"
#include "tracing/contour/vec2.h"

namespace velkin::tracing::contour {

namespace detail {

double stray_limit(double err, double curve_sigma, double sharpen) {
    // With err 0.5 the first term is 3, since 4 * 0.5 is only 2; from err 0.75 upwards the
    // tolerance decides.
    return py_max(4.0 * err, 3.0) + curve_sigma + sharpen;
}

Subpath raw_polygon(const PointChain& P) {
    // Also guards the reserve below, where size() - 1 would wrap around for an empty ring.
    if (P.empty()) throw core::IndexError("index 0 is out of bounds for a ring of no points");
    Subpath sp{P[0], {}};
    sp.segs.reserve(P.size() - 1);
    for (std::size_t i = 1; i < P.size(); ++i) sp.segs.push_back(Segment::line(P[i]));
    return sp;
}

namespace {

bool has_segments(const std::optional<Subpath>& res) { return res && !res->segs.empty(); }

}  // namespace

// Each rung is asked for only after the one before it failed, so a ring that fits well at once
// costs a single fit. An empty first fit is the only way to get nothing back.
std::optional<Subpath> fit_ring(const PointChain& P, double limit,
                                const std::function<std::optional<Subpath>(int)>& fit, bool rung1_repeats) {
    std::optional<Subpath> res = fit(0);
    if (!has_segments(res)) return std::nullopt;
    if (!_strays(P, *res, limit)) return res;
    // Once the full fit had a result the ring is never lost: a later rung
    // that fits nothing falls through to the polygon as well.
    if (!rung1_repeats) {
        res = fit(1);
        if (has_segments(res) && !_strays(P, *res, limit)) return res;
    }
    res = fit(2);
    if (has_segments(res) && !_strays(P, *res, limit)) return res;
    return raw_polygon(P);
}

}  // namespace detail

std::vector<Subpath> trace_mask_contour(const raster::Mask& mask, double sigma, double err, double max_turn_deg,
                                        double corner_window, double corner_angle_deg, double corner_conc,
                                        double curve_sigma, double line_len, double line_band, double line_dev,
                                        double detect_sigma, double arc_tol, double line_radius, double min_seg,
                                        double sharpen, double unshrink, bool small_loops) {
    if (mask.channels() != 1) throw core::ValueError("the region mask must have one channel");
    // Sigma 1.5 gives ceil(4.5) + 2 = 7 samples of padding on each side.
    const std::int64_t pad64 = core::to_int64_checked(std::ceil(3.0 * sigma)) + 2;
    if (pad64 < 0) throw core::ValueError("index can't contain negative values");
    // The cap also keeps the narrowing to int below from losing anything.
    if (pad64 > (1 << 20)) throw core::MemoryError("padding of the region mask too wide");
    const int pad = (int)pad64;

    std::vector<PointChain> rings;
    {
        // The inner block releases the blurred field before the fitting starts; only the rings
        // outlive it.
        const BlurredMask blurred = blur_mask(mask, pad, sigma);
        rings = blurred.every_sample ? iso_contours(blurred.field, 0.5)
                                     : iso_contours_near(blurred.field, 0.5, blurred.spans);
    }
    // Zero stands for no turning limit, so negative settings are folded into it.
    const double turn = max_turn_deg > 0.0 ? radians(max_turn_deg) : 0.0;
    const double angle = radians(corner_angle_deg);
    const double limit = detail::stray_limit(err, curve_sigma, sharpen);

    // The rings are fitted side by side (when the caller is not itself a
    // loop's body), the longest first, each into the slot of its index.
    std::vector<std::optional<Subpath>> fitted(rings.size());
    std::vector<std::size_t> order(rings.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Starting with the longest rings keeps a big one from being left to run alone at the end. The
    // sort changes only the schedule, so a single thread skips it.
    if (core::thread_budget() > 1)
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return rings[a].size() > rings[b].size(); });
    // No lock is needed: order holds each ring index once, so no two tasks touch the same ring or
    // slot.
    core::parallel_for(order.size(), [&](std::size_t at) {
        PointChain& P = rings[order[at]];
        // Shifts the ring in place, before fit and the stray test read it. Samples sit at pixel
        // centres: with pad 7, field position 10 becomes 3.5, the middle of pixel 3.
        for (Point& p : P) p = Point{(p.x - pad) + 0.5, (p.y - pad) + 0.5};
        auto fit = [&](int rung) -> std::optional<Subpath> {
            if (rung == 0)
                return fit_loop(P, err, turn, corner_window, angle, corner_conc, curve_sigma, line_len, line_band,
                                line_dev, detect_sigma, arc_tol, line_radius, min_seg, sharpen, unshrink,
                                small_loops);
            // Same call as rung 0 except that min_seg is 0.
            if (rung == 1)
                return fit_loop(P, err, turn, corner_window, angle, corner_conc, curve_sigma, line_len, line_band,
                                line_dev, detect_sigma, arc_tol, line_radius, 0.0, sharpen, unshrink,
                                small_loops);
            // Stops after curve_sigma and leaves the remaining settings to the defaults of
            // fit_loop.
            return fit_loop(P, err, turn, corner_window, angle, corner_conc, curve_sigma);
        };
        // With the clean-up off already, rung 1 would only repeat rung 0.
        fitted[order[at]] = detail::fit_ring(P, limit, fit, min_seg <= 0.0);
    });
    std::vector<Subpath> out;
    // Walking the slots by index makes the output order independent of which task finished first;
    // dropped rings leave no gap.
    for (std::optional<Subpath>& res : fitted)
        if (res) out.push_back(std::move(*res));
    return out;
}

// The values are passed by position, and a row of doubles would still compile with two of them
// swapped, so keep this order in step with the parameter list above.
std::vector<Subpath> trace_mask_contour(const raster::Mask& mask, const ContourSettings& s) {
    return trace_mask_contour(mask, s.sigma, s.err, s.max_turn_deg, s.corner_window, s.corner_angle_deg,
                              s.corner_conc, s.curve_sigma, s.line_len, s.line_band, s.line_dev, s.detect_sigma,
                              s.arc_tol, s.line_radius, s.min_seg, s.sharpen, s.unshrink, s.small_loops);
}

}  // namespace velkin::tracing::contour
