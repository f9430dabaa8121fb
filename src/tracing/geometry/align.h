// Straight-edge alignment: straight edges (of any shapes) that continue each
// other along one line are put onto exactly one common line.
#pragma once

#include <vector>

#include "core/shapes.h"

namespace velkin::tracing {

// `shape_paths` holds one list of subpaths per shape, in output units; `tol`
// is the largest distance across a line, in the same units.
//
// Edges are the one-point line segments at least ALIGN_MIN long. Two edges
// pair when they point the same way within ALIGN_ANGLE degrees, both ends
// of the shorter lie within tol of the longer one's line, and they follow
// each other along it with a gap of at most ALIGN_GAP and an overlap of at
// most ALIGN_OVERLAP. Paired edges form groups (transitively); each group's
// members move onto the line of its longest member (the first of equal
// lengths), which never moves, and short neighbouring lines (below
// 2 * ALIGN_MIN) have their far ends pulled onto it too. Corners move with
// their cubic handles. A vertex shared by two members of one group is moved
// once; a corner between members of two groups takes both moves, so a
// corner between a horizontal and a vertical group ends on both lines.
//
// Value test: when nothing moved (tol <= 0, fewer than two edges, no pair,
// everything already on its line) the result equals the input, and `moved`
// (when given) is set false; otherwise the rebuilt lists, in which points
// that did not move keep their values.
std::vector<std::vector<Subpath>> align_edges(const std::vector<std::vector<Subpath>>& shape_paths, double tol,
                                              bool* moved = nullptr);

namespace detail {

// How the pair search finds the candidates of an edge: through a grid of
// the edge end points (what align_edges uses) or by testing every edge.
// Both test the same pairs in the same order and give the same result.
enum class PairSearch { Indexed, Quadratic };

std::vector<std::vector<Subpath>> align_edges(const std::vector<std::vector<Subpath>>& shape_paths, double tol,
                                              bool* moved, PairSearch search);

}  // namespace detail

}  // namespace velkin::tracing
