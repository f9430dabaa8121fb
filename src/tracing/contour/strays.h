// The stray test: whether a fitted outline has left the contour ring it
// was fitted to.
#pragma once

#include "core/shapes.h"
#include "tracing/contour/point_chain.h"

namespace velkin::tracing::contour {

// Samples the outline's stored segments (not its implicit closing edge)
// every step = max(limit / 2, 0.5) pixels, at least 8 samples a segment (a
// cubic measured by its control polygon), without each segment's own start.
// True when a sample lies more than `limit` from every ring point, or a
// ring point more than limit + step from every sample (strict tests on the
// Euclidean distances). False for an outline without segments. A segment
// whose length is not finite cannot be sampled (ValueError, from the
// sample count); a ring point that is not finite counts as straying, and a
// ring without points leaves every sample straying.
bool _strays(const PointChain& P, const Subpath& loop, double limit);

namespace detail {

// Whether some query point lies farther than `limit` from every point of
// `set`: the square root of its smallest squared distance (summed as
// dx * dx + dy * dy) above limit, as a nearest-point tree would tell. With
// an empty set every query is that far. All points finite.
bool any_farther(const PointChain& set, const PointChain& queries, double limit);

}  // namespace detail

}  // namespace velkin::tracing::contour
