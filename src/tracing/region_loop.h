// Region tracing and the region loop: each region's mask becomes its outline
// (contour engine and fairing, or the pixel tracer and its cubic merging),
// specks are dropped, outlines that miss part of their region are repaired,
// outlines with too many anchors are traced again more loosely, and every
// outline is moved into output units and wrapped in a filled shape. With
// shared-border tracing all regions are traced at once instead.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/shapes.h"
#include "raster/image.h"
#include "tracing/abut/abut.h"
#include "tracing/contour/engine.h"
#include "tracing/fair/fair.h"
#include "tracing/geometry/potrace_bridge.h"
#include "tracing/options.h"
#include "tracing/regions.h"

namespace velkin::tracing {

// The tracing engines the region loop calls, replaceable for tests. The
// defaults are the real ones. The loop traces several regions at once, so
// an engine may be called from several threads at the same time.
struct TraceEngines {
    std::function<std::vector<Subpath>(const raster::Mask&, const contour::ContourSettings&)> contour =
        [](const raster::Mask& m, const contour::ContourSettings& s) { return contour::trace_mask_contour(m, s); };
    std::function<std::vector<Subpath>(const std::vector<Subpath>&, double, double, double)> fair =
        [](const std::vector<Subpath>& sub, double straight_tol, double curve_tol, double max_turn) {
            return fair::fair_subpaths(sub, straight_tol, curve_tol, max_turn);
        };
    std::function<std::vector<Subpath>(const raster::Mask&, double, double)> potrace =
        [](const raster::Mask& m, double corners, double tol) { return potrace::trace_mask(m, corners, tol); };
    std::function<abut::RegionRings(const RegionIdMap&, const abut::AbutParams&, double)> abut =
        [](const RegionIdMap& rid, const abut::AbutParams& p, double tol) { return abut::abut_regions(rid, p, tol); };
};

// Multiples of the configured tolerance tried, in order, while a region's
// outline has more anchors than the cap allows.
inline constexpr std::array<double, 5> CAP_FACTORS = {1.5, 2.25, 3.4, 5.0, 7.5};

// The tracer of one trace's regions: the options, the trace scale and the
// speck threshold (an area in traced pixels; 0 keeps every ring) are fixed
// when it is made and shared by every call.
class RegionTracer {
public:
    RegionTracer(const TraceOptions& opt, double scale, double speck_px, TraceEngines engines = {});

    // The outline of a region's box mask, in traced pixels relative to the
    // box's corner: contour engine then fairing (skipped with fair false)
    // for engine "contour", otherwise the pixel tracer and its cubic
    // merging; specks dropped. tolerance is in pixels at trace scale 1.
    std::vector<Subpath> trace_region(const raster::Mask& filled, double tolerance, bool fair = true) const;

    // The rings whose area (_ring_area) is at least the speck threshold, in
    // order; sub itself when it is empty or the threshold is 0.
    std::vector<Subpath> clear_specks(std::vector<Subpath> sub) const;

    // The contour engine's settings for a tolerance (every field set).
    contour::ContourSettings contour_settings(double tolerance) const;

    double speck_px() const { return speck_px_; }

private:
    const TraceOptions& opt_;
    double scale_;
    double speck_px_;
    TraceEngines engines_;
};

// The anchors the cap counts: count_anchors plus one per drawing subpath.
std::int64_t file_anchors(const std::vector<Subpath>& sub);

// The cap of a max_path_anchors setting: int(setting x 0.97); 0 = no cap.
std::int64_t anchor_cap(std::int64_t max_path_anchors);

// "#RRGGBB" of a colour: each channel rounded half to even, clamped to
// 0..255, two upper-case hex digits. A NaN channel: ValueError.
std::string fill_text(const std::array<double, 3>& rgb);

// The shared-border tracing parameters of the options at a trace scale.
abut::AbutParams abut_params(const TraceOptions& opt, double scale);

// Degrees to radians as math.radians does it: deg x (pi / 180).
double radians(double deg);

// The trace values the loop reads besides the regions.
struct LoopInputs {
    const TraceOptions* opt = nullptr;
    double scale = 1.0;           // trace scale
    int factor = 1;               // enlargement factor
    std::int64_t w0 = 0, h0 = 0;  // picture size before enlargement
    double out_scale = 1.0;       // output units per picture pixel
};

struct LoopOutput {
    std::vector<SvgShape> shapes;  // drawing order, output units
    std::int64_t repaired = 0;     // regions whose outline self-repair replaced
    double out_w = 0.0, out_h = 0.0;
    bool has_rid = false;          // shared-border mode was asked for (abut)
};

// The region loop: per-region tracing with self-repair and anchor caps, or
// shared-border tracing when the region set carries a region-id image and
// the engine is "contour". Regions are traced in parallel (over the
// conversion's thread budget) and their shapes kept in drawing order; the
// result does not depend on the thread count. Errors of the engines pass to
// the caller (of several, the one of the earliest region).
LoopOutput run_region_loop(const LoopInputs& in, RegionSet set, const TraceEngines& engines = {});

}  // namespace velkin::tracing
