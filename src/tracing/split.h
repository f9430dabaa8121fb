// Icon-set splitting: finding the separate icons of an icon sheet in a
// finished trace, and moving one icon's shapes onto an artboard of its own.
//
// The sheet is judged on a coarse coverage mask: the outer outline of every
// foreground shape is filled into a one-bit raster whose long side is
// MASK_SIDE pixels, grown by a small disc so that outlines closer than about
// GAP of the long side touch; the mask's 4-connected components are the
// candidate icons, each shape joining the component under its outline's
// start. Candidates are then sorted out by box area against the median: big
// ones are icons, small ones are merged into the nearest icon, crumbs are
// dropped. Icons come back in reading order (rows top to bottom, each row
// left to right).
//
// Everything here is a pure function of its arguments: the sheet's shapes
// are never changed.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "core/shapes.h"

namespace velkin::tracing::split {

// Gap, as a share of the mask's long side, across which separate outlines
// still join into one candidate icon (sets the radius of the growing disc).
inline constexpr double GAP = 0.012;
// Empty margin on every side of an icon's own artboard, as a share of the
// longer side of the icon's box.
inline constexpr double MARGIN = 0.06;
// A candidate whose box area is at least this share of the median box area
// is an icon of its own.
inline constexpr double SMALL = 0.15;
// A smaller candidate at least this share of the median is merged into the
// nearest icon; below it the candidate is dropped.
inline constexpr double CRUMB = 0.01;
// Fewest foreground shapes, and fewest icons found, for an icon set.
inline constexpr int MIN_ICONS = 2;
// Long side, in pixels, of the coverage mask.
inline constexpr int MASK_SIDE = 1200;

// An axis-aligned box in artboard units: smallest x, smallest y, largest x,
// largest y.
struct Bounds {
    double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;
    friend bool operator==(const Bounds&, const Bounds&) = default;
};

// One icon of a sheet: the union box of its shapes (control points
// included) and the ascending positions of those shapes in the sheet's list.
struct IconGroup {
    Bounds box;
    std::vector<std::size_t> indices;
    friend bool operator==(const IconGroup&, const IconGroup&) = default;
};

// The icons of a traced sheet in reading order, or nothing when the drawing
// is not an icon set (fewer than MIN_ICONS foreground shapes, or fewer than
// MIN_ICONS icons found). `width` and `height` are the artboard size in the
// shapes' units. No index occurs twice; background shapes and dropped
// crumbs occur in none. Every shape must have at least one subpath
// (ValueError otherwise). On a 0 x 0 artboard every shape counts as
// background, so nothing is found; non-finite coordinates raise ValueError.
std::vector<IconGroup> find_icons(std::span<const SvgShape> shapes, double width, double height);

// One icon on its own artboard.
struct IconArtboard {
    std::vector<SvgShape> shapes;
    double width = 0.0;
    double height = 0.0;
};

// The shapes `idx` of the sheet moved onto a fresh artboard: the icon's box
// grown by a margin of MARGIN times its longer side on every side, scaled so
// that the artboard's area is `area` (the caller passes the sheet's). Outline
// pieces smaller than SPECK_AREA * area on the new artboard are left out, and
// so is a shape with no piece left. Shapes keep the order of `idx`.
// A box of a single point (a frame of no area) raises ZeroDivisionError
// rather than producing unbounded coordinates; a negative or non-finite
// scale raises ValueError; an index outside `shapes` raises IndexError.
IconArtboard icon_shapes(std::span<const SvgShape> shapes, const Bounds& box,
                         std::span<const std::size_t> idx, double area);

// ---- the geometric services of the finder and the placement ----------------

// Calls f(point) for every point of every subpath in stored order: the
// start, then every point of every segment (a cubic's two control points
// and its end, a line's points).
template <class F>
void _points(std::span<const Subpath> sub, F&& f) {
    for (const Subpath& sp : sub) {
        f(sp.start);
        for (const Segment& s : sp.segs)
            for (const Point* p = s.begin_points(); p != s.end_points(); ++p) f(*p);
    }
}

// The box of every point of the shape's subpaths, control points included.
// A shape without subpaths -> ValueError.
Bounds _bbox(const SvgShape& sh);

// Whether a "#RRGGBB" fill is light: every channel 200 or more (either
// letter case). A fill that is not "#" and six hexadecimal digits ->
// ValueError.
bool _light(std::string_view fill);

// Whether a shape with this box and fill is background on a w x h artboard:
// its box spans at least 90 % of both sides, or it is light and its box
// covers at least a quarter of the artboard's area.
bool _is_background(const Bounds& box, std::string_view fill, double w, double h);

// The polygon of one subpath scaled by k: the start, every point of every
// line, and eight samples (t = 1/8 .. 1) of every cubic; 1 + lines + 8 cubics
// points, the start not repeated at the end.
std::vector<Point> _flat(const Point& start, std::span<const Segment> segs, double k);

// New subpaths with every point (x, y) mapped to ((x - dx) * k, (y - dy) * k);
// kinds and point counts are kept.
std::vector<Subpath> _move(std::span<const Subpath> sub, double k, double dx, double dy);

}  // namespace velkin::tracing::split
