// Geometry of traced outlines: the mapping into output units, the border
// test of a component, the vertex moves of the straight-edge alignment, ring
// areas, and the cubic-run merging that lightens the potrace engine's
// outlines.
//
// Outlines are the shared Subpath / Segment records (core/shapes.h). A line
// segment may carry more than one point (the potrace bridge writes each
// corner as one 'L' with the corner and the end point); every function here
// reads all of a segment's points.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "core/shapes.h"
#include "raster/image.h"

namespace velkin::tracing {

// ---- output mapping ---------------------------------------------------------

// Every point (x, y) of every subpath (start, control points and end
// points alike) becomes ((x + dx) * k, (y + dy) * k): the offset is added
// first, the sum then scaled, in double. Kinds, point counts and order are
// kept; the input is not changed.
std::vector<Subpath> _shift_scale(const std::vector<Subpath>& subpaths, double dx, double dy, double k);

// ---- border test ------------------------------------------------------------

// Whether a component reaches the picture's border. `sl` is its box in
// picture pixels (half-open), `own` its own pixels inside the box (the box's
// height x width), `shape` the picture's {rows, columns}. A side counts when
// the box lies on it and the mask's row or column along it holds a set
// pixel; the sides are tried top, bottom, left, right. An `own` that does
// not have the box's size -> ValueError.
bool _touches_edge(const raster::Mask& own, const raster::Box& sl, std::array<int, 2> shape);

// ---- vertex moves (straight-edge alignment) ---------------------------------

// Moves vertex `vertex` of `subpath` by `delta`, in place, with the cubic
// handles attached to it. Vertex 0 is the start, vertex i (1..m) the end of
// segment i - 1. The subpath closes when its last end lies within
// 1e-6 + 1e-5 * |start| of the start on both axes (tested before anything
// moves); then vertex m and vertex 0 are one corner and move together. The
// incoming segment's end (and, for a cubic, its second control point) and
// the outgoing cubic's first control point move by the same delta, so the
// tangents at the corner keep their directions.
// No segments -> ValueError; vertex outside 0..m -> IndexError.
void _move_vertex(Subpath& subpath, int vertex, Point delta);

// The root of edge i in a union-find forest, shortening the walked path by
// halving (parent[i] = parent[parent[i]] at every step). parent[i] == i
// marks a root. i or a parent entry outside the array -> IndexError.
int find(std::vector<int>& parent, int i);

// ---- ring area --------------------------------------------------------------

// The area enclosed by one closed outline: the polygon through `start`,
// every point of every line segment and eight samples of every cubic
// (t = 1/8 .. 1), closed back to its first vertex; |shoelace sum| / 2.
// Never negative, the same in both directions of travel. A cubic that does
// not carry three points -> ValueError.
double _ring_area(const Point& start, std::span<const Segment> segs);
inline double _ring_area(const Subpath& sp) { return _ring_area(sp.start, sp.segs); }

// ---- cubic sampling helpers of the run fitting ------------------------------
//
// These belong to the potrace engine's run fitting; the contour engine keeps
// helpers of the same names with other limits and term orders in its own
// namespace.
namespace geometry {

// Positions, first and second derivatives of the cubic (p0, p1, p2, p3) at
// every parameter of t (one row per parameter; t is not range-checked).
std::vector<Point> _bez(Point p0, Point p1, Point p2, Point p3, std::span<const double> t);
std::vector<Point> _bez_d1(Point p0, Point p1, Point p2, Point p3, std::span<const double> t);
std::vector<Point> _bez_d2(Point p0, Point p1, Point p2, Point p3, std::span<const double> t);

// v divided by its length when that length (hypot) is above 1e-9, else no
// value (also for a length that is not a number).
std::optional<Point> _unit(Point v);

struct UnitRows {
    std::vector<Point> rows;  // unit rows; (0, 0) where there is no direction
    std::vector<bool> ok;     // length above 1e-9
};
UnitRows _unit_rows(std::span<const Point> v);

// Total absolute turning along a sequence of tangents: the sum over
// consecutive pairs of |atan2(cross, dot)|, so opposite turns add up.
// Fewer than two rows give 0.
double _turning(std::span<const Point> tangents);

}  // namespace geometry

// ---- run fitting and subpath simplification ---------------------------------

// One cubic for the run of cubic segments `segs` starting at `start`, or no
// value (a refusal). The fit keeps the run's end points and end tangents
// and finds the two handle lengths by least squares over 1 + 8n samples
// with four Newton refinements of their parameters; it is refused when a
// sample lies farther than max_err from it, when the fitted cubic turns by
// more than max_turn (radians) in total, or when its direction strays more
// than max_angle (radians) from the run's at some sample. An empty run or
// a segment that is not a three-point cubic -> ValueError.
std::optional<Segment> _fit_run(Point start, std::span<const Segment> segs, double max_err,
                                std::optional<double> max_angle = std::nullopt,
                                std::optional<double> max_turn = std::nullopt);

// Merges runs of consecutive cubics greedily from the left: a window grows
// one cubic at a time while _fit_run accepts the whole window (at most
// max_run cubics); the last accepted fit, or the window's first cubic, is
// emitted. Starts and non-cubic segments are kept exactly, so corners stay
// where they are. The two limits are in degrees; no value switches a test
// off. max_err <= 0 returns a copy of the input (value-equal to it).
std::vector<Subpath> simplify_subpaths(const std::vector<Subpath>& subpaths, double max_err, int max_run = 32,
                                       std::optional<double> max_angle_deg = std::nullopt,
                                       std::optional<double> max_turn_deg = std::nullopt);

}  // namespace velkin::tracing
