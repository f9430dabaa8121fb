/*
 * Turns a set of regions into filled shapes in output units. With a region-id image and the
 * contour engine, one call of the abut engine gives the rings of all regions; otherwise each
 * region's mask goes through RegionTracer, then self-repair and the anchor cap, on parallel
 * threads. The threads share one tracer, which they only read, and write to a slot per region, so
 * drawing order does not depend on which finishes first. Lengths in the options are multiplied by
 * the trace scale on the way in, and finished outlines by k_coord on the way out.
 */
#include "tracing/region_loop.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <numbers>
#include <optional>

#include "core/errors.h"
#include "core/interrupt.h"
#include "core/parallel.h"
#include "core/numeric.h"
#include "tracing/constants.h"
#include "tracing/geometry/geometry.h"
#include "tracing/repair.h"
#include "writers/svgwriter.h"

namespace velkin::tracing {

double radians(double deg) { return deg * (std::numbers::pi / 180.0); }

// Only a reference to the options is kept, so they must outlive the tracer; the engines are held
// by value.
RegionTracer::RegionTracer(const TraceOptions& opt, double scale, double speck_px, TraceEngines engines)
    : opt_(opt), scale_(scale), speck_px_(speck_px), engines_(std::move(engines)) {}

// Lengths grow with the trace scale, while angles, corner_conc, line_dev and unshrink do not: at
// scale 4 the corner window is 12 traced pixels. abut_params sets up the same values for shared
// borders, so a change here usually belongs there too.
contour::ContourSettings RegionTracer::contour_settings(double tolerance) const {
    const double s = scale_;
    contour::ContourSettings c;
    c.sigma = opt_.smoothing * s;
    c.err = tolerance * s;
    c.max_turn_deg = opt_.max_turn;
    c.corner_window = 3.0 * s;
    c.corner_angle_deg = opt_.corner_angle;
    c.corner_conc = 0.6;
    c.curve_sigma = opt_.curve_smooth * s;
    c.line_len = opt_.line_min * s;
    c.line_band = opt_.line_band * s;
    c.line_dev = 3.0;
    c.detect_sigma = 2.5 * s;
    c.arc_tol = opt_.arc_tol * s;
    c.line_radius = opt_.line_radius * s;
    c.min_seg = opt_.min_segment * s;
    c.sharpen = opt_.corner_sharpen * s;
    c.unshrink = opt_.curve_unshrink;
    c.small_loops = opt_.small_loops;
    return c;
}

std::vector<Subpath> RegionTracer::trace_region(const raster::Mask& filled, double tolerance, bool fair) const {
    core::check_interrupt();
    if (opt_.engine == "contour") {
        std::vector<Subpath> sub = engines_.contour(filled, contour_settings(tolerance));
        core::check_interrupt();
        // With fair false both tolerances are 0, but the fair engine is still called and still
        // gets the turn limit.
        const double straight_tol = fair ? opt_.straighten * scale_ : 0.0;
        const double curve_tol = fair ? opt_.fair_curves * scale_ : 0.0;
        const double max_turn = opt_.max_turn > 0.0 ? radians(opt_.max_turn) : 0.0;
        sub = engines_.fair(sub, straight_tol, curve_tol, max_turn);
        return clear_specks(std::move(sub));
    }
    // Under a turn limit the tracer gets tolerance 0, which switches its own curve optimisation
    // off; merging is then left to simplify_subpaths, which is given the limit.
    std::vector<Subpath> sub =
        engines_.potrace(filled, opt_.corners, opt_.max_turn > 0.0 ? 0.0 : POTRACE_OPTTOL);
    if (!sub.empty()) {
        // An option of 0 means no limit, which simplify_subpaths takes as an absent value.
        const std::optional<double> max_angle =
            opt_.max_angle == 0.0 ? std::nullopt : std::optional<double>(opt_.max_angle);
        const std::optional<double> max_turn =
            opt_.max_turn == 0.0 ? std::nullopt : std::optional<double>(opt_.max_turn);
        sub = simplify_subpaths(sub, tolerance * scale_, 32, max_angle, max_turn);
    }
    return clear_specks(std::move(sub));
}

// Each ring is judged by its own area, and one exactly at the threshold stays. The result may be
// empty, in which case the region loop draws no shape for the region.
std::vector<Subpath> RegionTracer::clear_specks(std::vector<Subpath> sub) const {
    if (sub.empty() || speck_px_ == 0.0) return sub;
    std::vector<Subpath> kept;
    kept.reserve(sub.size());
    for (Subpath& sp : sub)
        if (_ring_area(sp.start, sp.segs) >= speck_px_) kept.push_back(std::move(sp));
    return kept;
}

std::int64_t file_anchors(const std::vector<Subpath>& sub) {
    return writers::count_anchors(sub) + (std::int64_t)writers::prune_subpaths(sub).size();
}

std::int64_t anchor_cap(std::int64_t max_path_anchors) {
    // The fraction is cut off: a setting of 50 gives 48.5 and so a cap of 48.
    return core::to_int64_checked((double)max_path_anchors * 0.97);
}

std::string fill_text(const std::array<double, 3>& rgb) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out = "#";
    for (double v : rgb) {
        // Clamping keeps both hex digits within the table: 171.6 rounds to 172, which is 10 x 16 +
        // 12 and gives "AC".
        const std::int64_t c = std::clamp<std::int64_t>(core::round_to_int64_checked(v), 0, 255);
        out.push_back(HEX[c >> 4]);
        out.push_back(HEX[c & 15]);
    }
    return out;
}

// Angles are in radians here, while contour_settings passes them in degrees.
abut::AbutParams abut_params(const TraceOptions& opt, double scale) {
    abut::AbutParams p;
    p.err = opt.tolerance * scale;
    p.max_turn = opt.max_turn > 0.0 ? radians(opt.max_turn) : 0.0;
    p.corner_window = 3.0 * scale;
    p.corner_angle = radians(opt.corner_angle);
    p.corner_conc = 0.6;
    p.curve_sigma = opt.curve_smooth * scale;
    p.line_len = opt.line_min * scale;
    p.line_band = opt.line_band * scale;
    p.line_dev = 3.0;
    p.detect_sigma = 2.5 * scale;
    p.arc_tol = opt.arc_tol * scale;
    p.line_radius = opt.line_radius * scale;
    p.min_seg = opt.min_segment * scale;
    p.unshrink = opt.curve_unshrink;
    p.small_loops = opt.small_loops;
    return p;
}

LoopOutput run_region_loop(const LoopInputs& in, RegionSet set, const TraceEngines& engines) {
    const TraceOptions& opt = *in.opt;
    const double scale = in.scale;
    // Output units per traced pixel: with factor 4 and out_scale 2 it is 0.5, so 100 traced pixels
    // become 50 units.
    const double k_coord = in.out_scale / (double)in.factor;

    LoopOutput out;
    out.out_w = (double)in.w0 * in.out_scale;
    out.out_h = (double)in.h0 * in.out_scale;
    out.has_rid = set.rid.has_value();

    double speck_px = 0.0;
    if (opt.drop_specks) {
        // SPECK_AREA is a share of the output area, but rings are measured in traced pixels, hence
        // the division by k_coord squared. For a 200 x 100 output and k_coord 0.5 the threshold is
        // SPECK_AREA x 80000.
        const double k2 = k_coord * k_coord;
        if (k2 == 0.0) throw core::ZeroDivisionError("float division by zero");
        speck_px = SPECK_AREA * out.out_w * out.out_h / k2;
    }
    const RegionTracer tracer(opt, scale, speck_px, engines);
    const std::int64_t cap = anchor_cap(opt.max_path_anchors);
    const double repair_px = REPAIR_AREA * scale * scale;
    const bool contour_engine = opt.engine == "contour";

    // This way returns early: the speck filter, self-repair and anchor cap below do not apply to
    // shared borders.
    if (set.rid && contour_engine) {
        const abut::RegionRings rings = engines.abut(*set.rid, abut_params(opt, scale), opt.straighten * scale);
        set.regions.clear();
        std::vector<const abut::RegionRings::Entry*> order;
        for (const auto& e : rings) {
            // The id indexes both lists below, so it is checked before the sort reads any area.
            if (e.id < 0 || (std::size_t)e.id >= set.abut_area.size() || (std::size_t)e.id >= set.abut_rgb.size())
                throw core::IndexError("region index out of range");
            order.push_back(&e);
        }
        // Largest first, so that smaller regions are drawn later; equal areas keep the order of
        // the rings.
        std::stable_sort(order.begin(), order.end(), [&](const auto* a, const auto* b) {
            return set.abut_area[(std::size_t)a->id] > set.abut_area[(std::size_t)b->id];
        });
        for (const auto* e : order) {
            core::check_interrupt();
            SvgShape shape;
            shape.fill = fill_text(set.abut_rgb[(std::size_t)e->id]);
            // These rings come from the whole id image, not from a region's box, so there is no
            // corner to add.
            shape.subpaths = _shift_scale(e->rings, 0.0, 0.0, k_coord);
            out.shapes.push_back(std::move(shape));
        }
        return out;
    }

    const int thin = (int)core::round_to_int64_checked(scale);
    // Every region is traced on its own, into the slot of its index; the
    // shapes are then collected in drawing order.
    struct Traced {
        SvgShape shape;
        bool kept = false;
        bool repaired = false;
    };
    // Sized before the threads start, so each can write its own element without a lock.
    std::vector<Traced> traced(set.regions.size());
    auto trace_one = [&](std::size_t idx) {
        const InkRegion& reg = set.regions[idx];
        const raster::Mask& filled = reg.filled;
        std::vector<Subpath> sub = tracer.trace_region(filled, opt.tolerance);

        if (opt.self_repair && !sub.empty() && contour_engine) {
            // Passed as callables, so nothing is traced here. Both leave out the fairing
            // tolerances, and the second also halves the outline tolerance.
            const RepairRetry retries[2] = {
                [&] { return tracer.trace_region(filled, opt.tolerance, false); },
                [&] { return tracer.trace_region(filled, opt.tolerance * 0.5, false); },
            };
            RepairOutcome fixed = repair(std::move(sub), filled, retries, repair_px, thin);
            sub = std::move(fixed.subpaths);
            traced[idx].repaired = fixed.repaired;
        }

        if (!sub.empty() && cap != 0 && file_anchors(sub) > cap) {
            // Each factor multiplies the configured tolerance, not the previous try: 0.4 gives
            // 0.6, 0.9, 1.36, 2 and 3. An empty result keeps the outline before it, and after the
            // last factor the outline is used even if it is still over the cap.
            for (double f : CAP_FACTORS) {
                std::vector<Subpath> again = tracer.trace_region(filled, opt.tolerance * f);
                if (!again.empty()) sub = std::move(again);
                if (file_anchors(sub) <= cap) break;
            }
        }

        // The slot keeps kept = false, and the region is passed over when shapes are collected.
        if (sub.empty()) return;
        Traced& t = traced[idx];
        t.shape.fill = fill_text(reg.ink_rgb);
        // The outline is relative to the region's box, so the corner's column and row go in as the
        // x and y shift.
        t.shape.subpaths = _shift_scale(sub, (double)reg.sl.c0, (double)reg.sl.r0, k_coord);
        t.kept = true;
    };
    // The threads take the regions with the largest boxes first, so that no
    // large one is left to run alone at the end; each still lands in its
    // slot. A failure is held in its region's slot, and the one of the
    // lowest region is raised, as in region order.
    std::vector<std::size_t> order(set.regions.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (core::thread_budget() > 1)
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return set.regions[a].filled.size() > set.regions[b].filled.size();
        });
    std::vector<std::exception_ptr> failed(set.regions.size());
    auto guarded = [&](std::size_t at) {
        const std::size_t idx = order[at];
        try {
            trace_one(idx);
        } catch (const core::Interrupted&) {
            // An interruption is passed on at once, not held back until the other regions are
            // traced.
            throw;
        } catch (...) {
            failed[idx] = std::current_exception();
        }
    };
    // A region whose box holds a large share of the picture is traced on
    // its own first, so that the loops inside its trace run side by side;
    // it would otherwise take longer, on one thread, than all the others.
    std::size_t alone = 0;
    if (core::thread_budget() > 1 && order.size() > 1) {
        // The picture's size in enlarged pixels, the unit of the masks: 800 x 600 at factor 2
        // gives 1920000, so a box of 480000 or more is traced alone.
        const std::size_t picture = (std::size_t)std::max<std::int64_t>(1, in.w0 * in.h0) * (std::size_t)in.factor *
                                    (std::size_t)in.factor;
        // The sort above put the largest box first, so testing that one is enough; at most one
        // region is traced alone.
        if (set.regions[order[0]].filled.size() >= picture / 4) alone = 1;
    }
    for (std::size_t at = 0; at < alone; ++at) guarded(at);
    // Positions are shifted by `alone`, so a region already traced is not taken again.
    core::parallel_for(order.size() - alone, [&](std::size_t at) { guarded(alone + at); });
    for (const std::exception_ptr& e : failed)
        if (e) std::rethrow_exception(e);
    for (Traced& t : traced) {
        if (t.repaired) ++out.repaired;
        if (t.kept) out.shapes.push_back(std::move(t.shape));
    }
    return out;
}

}  // namespace velkin::tracing
