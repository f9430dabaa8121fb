// Self-repair: a region's traced outline is drawn back into pixels and
// compared with the region's mask; when the largest patch where the two
// disagree (the miss) is too big, alternative tracings are tried and the
// best one replaces the outline if it is clearly better.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/shapes.h"
#include "raster/image.h"
#include "tracing/constants.h"  // REPAIR_AREA

namespace velkin::tracing {

// The share of the first miss that the best retry's miss may not exceed.
inline constexpr double BETTER = 0.7;

// The polygon of one subpath: the start, then every point of a line
// segment, and eight samples (t = 1/8 .. 1) of a cubic from the current
// point. Not closed explicitly.
std::vector<Point> _flat(const Point& start, std::span<const Segment> segs);

// The subpaths drawn back into a shape[0] x shape[1] mask (pixel (r, c)
// covering [c, c + 1] x [r, r + 1]), combined by exclusive-or, so rings fill
// by the even-odd rule among themselves. Each subpath is rasterised over its
// own box only; a polygon of fewer than three points or one wholly outside
// the mask draws nothing. A non-finite point: ValueError.
raster::Mask drawn(const std::vector<Subpath>& sub, std::array<int, 2> shape);

// The largest 4-connected patch of the mismatch between the drawing of sub
// and filled, after an opening with the 3 x 3 cross repeated max(1, thin)
// times; the region's pixel count when sub is empty.
std::int64_t biggest_miss(const std::vector<Subpath>& sub, const raster::Mask& filled, int thin = 1);

namespace detail {

// The pixel count of the largest 4-connected patch of m (non-zero pixels)
// after an opening with the 3 x 3 cross repeated `iterations` times
// (pixels beyond the border count as unset); 0 when none is left.
std::int64_t largest_opened_patch(const raster::Mask& m, int iterations);

}  // namespace detail

using RepairRetry = std::function<std::vector<Subpath>()>;

struct RepairOutcome {
    std::vector<Subpath> subpaths;
    bool repaired = false;  // false: `subpaths` is the outline passed in
};

// With a first miss above `limit`, calls every retry once, in order, and
// returns the one with the smallest miss (the earlier on a tie; empty
// results are skipped) when that miss is at most BETTER x the first miss;
// otherwise the outline passed in, unchanged, with the flag false. No retry
// is called while the first miss is within `limit`. Errors of the retries
// pass to the caller.
RepairOutcome repair(std::vector<Subpath> sub, const raster::Mask& filled, std::span<const RepairRetry> retries,
                     double limit, int thin = 1);

}  // namespace velkin::tracing
