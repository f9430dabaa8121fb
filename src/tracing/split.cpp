// Icon finding on the coverage mask, shape bounds, the background test,
// outline flattening and icon placement.
#include "core/interrupt.h"
#include "tracing/split.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/errors.h"
#include "core/numeric.h"
#include "raster/label.h"
#include "raster/morphology.h"
#include "raster/polygon.h"
#include "tracing/constants.h"
#include "tracing/geometry/geometry.h"

namespace velkin::tracing::split {
namespace {

// The eight cubic samples t = 1/8 .. 1.
constexpr double SAMPLES[8] = {0.125, 0.25, 0.375, 0.5, 0.625, 0.75, 0.875, 1.0};

// -1 marks a character that is no hex digit; it lies outside 0..15, so _light can test for it by
// sign.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Python's int() of a float, clamped into lo..hi afterwards: NaN and
// infinities cannot be converted and raise, every finite value clamps.
std::int64_t truncate_clamped(double v, std::int64_t lo, std::int64_t hi) {
    if (std::isnan(v)) throw core::ValueError("cannot convert float NaN to integer");
    if (std::isinf(v)) throw core::ValueError("cannot convert float infinity to integer");
    return std::clamp(core::saturate_int64(v), lo, hi);
}

// A mask side: max(1, ceil(v)), as an int that a raster can take.
int mask_side(double v) {
    // A side is rounded up and never empty: 12.1 gives 13, and 0 still gives 1.
    const std::int64_t n = std::max<std::int64_t>(1, core::to_int64_checked(std::ceil(v)));
    // Tested on the 64-bit value, since the narrowing to int below would otherwise lose the high
    // bits.
    if (n > std::numeric_limits<int>::max())
        throw core::MemoryError("coverage mask of " + std::to_string(n) + " pixels does not fit in memory");
    return (int)n;
}

double box_area(const Bounds& b) { return (b.x1 - b.x0) * (b.y1 - b.y0); }

// The union of the boxes of the shapes `idx`.
Bounds box_of(const std::vector<Bounds>& boxes, const std::vector<std::size_t>& idx) {
    // idx must hold at least one index, because the union starts from the first box; find_icons
    // creates a group only together with its first member.
    Bounds u = boxes.at(idx.front());
    for (std::size_t i : idx) {
        const Bounds& b = boxes.at(i);
        u.x0 = std::min(u.x0, b.x0);
        u.y0 = std::min(u.y0, b.y0);
        u.x1 = std::max(u.x1, b.x1);
        u.y1 = std::max(u.y1, b.y1);
    }
    return u;
}

// Distance from (cx, cy) to the box: 0 inside it or on its border.
double dist_to(const Bounds& b, double cx, double cy) {
    // On each axis at most one difference is positive: for a box from 10 to 20 and cx = 25 this is
    // max(-15, 0, 5) = 5, and for cx = 12 it is 0.
    const double dx = std::max({b.x0 - cx, 0.0, cx - b.x1});
    const double dy = std::max({b.y0 - cy, 0.0, cy - b.y1});
    return std::sqrt(dx * dx + dy * dy);
}

// A line of icons being collected in reading order; top and bottom span all its items and widen as
// further ones join.
struct Row {
    double top = 0.0, bottom = 0.0;
    std::vector<IconGroup> items;
};

}  // namespace

// ---- shape bounds, background, flattening -----------------------------------

Bounds _bbox(const SvgShape& sh) {
    if (sh.subpaths.empty()) throw core::ValueError("shape without subpaths has no bounding box");
    // The box starts inside out, so the first ordinary point sets all four sides.
    Bounds b{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
             -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    // std::min and std::max with the running value first ignore a NaN point, so NaNs are noted
    // apart. The axes are independent: a NaN x leaves the y bounds usable.
    bool nan_x = false, nan_y = false;
    _points(sh.subpaths, [&](const Point& p) {
        nan_x = nan_x || std::isnan(p.x);
        nan_y = nan_y || std::isnan(p.y);
        b.x0 = std::min(b.x0, p.x);
        b.y0 = std::min(b.y0, p.y);
        b.x1 = std::max(b.x1, p.x);
        b.y1 = std::max(b.y1, p.y);
    });
    // A minimum or maximum over a NaN is NaN, as an array reduction gives.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (nan_x) b.x0 = b.x1 = nan;
    if (nan_y) b.y0 = b.y1 = nan;
    return b;
}

// Light means that even the darkest channel reaches 200: #C8C8C8 (200 each) passes, while #FFFF00
// fails on its blue of 0. The length test comes before the digits are read, the last of them at
// position 6.
bool _light(std::string_view fill) {
    int ch[3] = {0, 0, 0};
    bool ok = fill.size() >= 7;
    for (int i = 0; ok && i < 3; ++i) {
        const int hi = hex_digit(fill[1 + 2 * i]);
        const int lo = hex_digit(fill[2 + 2 * i]);
        if (hi < 0 || lo < 0) ok = false;
        else ch[i] = hi * 16 + lo;
    }
    if (!ok) throw core::ValueError("fill is not a #RRGGBB colour: '" + std::string(fill) + "'");
    return std::min({ch[0], ch[1], ch[2]}) >= 200;
}

// A box spanning 90% of both sides is background in any colour; a light one already is at a
// quarter of the artboard's area. On 100 x 100, a white 50 x 50 box (2500) is background and a
// black one is not. The fill is parsed only when the first test fails, so a malformed colour on a
// full-size shape raises nothing.
bool _is_background(const Bounds& box, std::string_view fill, double w, double h) {
    const double bw = box.x1 - box.x0;
    const double bh = box.y1 - box.y0;
    if (bw >= 0.9 * w && bh >= 0.9 * h) return true;
    return _light(fill) && bw * bh >= 0.25 * w * h;
}

// Flattens in the outline's own units and scales every point by k at the end, so the current point
// that starts each cubic is always unscaled.
std::vector<Point> _flat(const Point& start, std::span<const Segment> segs, double k) {
    std::vector<Point> pts;
    pts.reserve(1 + 8 * segs.size());
    pts.push_back(start);
    Point cur = start;
    for (const Segment& s : segs) {
        if (s.is_cubic()) {
            if (s.count != 3) throw core::ValueError("cubic segment without three points");
            const Point p0 = cur, p1 = s.pts[0], p2 = s.pts[1], p3 = s.pts[2];
            for (double t : SAMPLES) {
                const double u = 1.0 - t;
                // Bernstein weights, which sum to 1: t = 0.5 gives 0.125, 0.375, 0.375, 0.125. The
                // curve's start is not sampled because the previous step already emitted it.
                const double a = u * u * u, b = 3.0 * (u * u) * t, c = 3.0 * u * (t * t), d = t * t * t;
                pts.push_back(Point{a * p0.x + b * p1.x + c * p2.x + d * p3.x,
                                    a * p0.y + b * p1.y + c * p2.y + d * p3.y});
            }
            cur = p3;
        } else {
            if (s.count > Segment::MAX_POINTS) throw core::ValueError("segment without a valid point count");
            for (int i = 0; i < s.count; ++i) pts.push_back(s.pts[i]);
            // A segment without points leaves the current point where it was.
            if (s.count > 0) cur = s.pts[s.count - 1];
        }
    }
    for (Point& p : pts) p = Point{p.x * k, p.y * k};
    return pts;
}

// Shifts before scaling, so dx and dy are in source units: with k = 2 and dx = 10, x = 15 becomes
// 10. The input is left untouched.
std::vector<Subpath> _move(std::span<const Subpath> sub, double k, double dx, double dy) {
    std::vector<Subpath> out;
    out.reserve(sub.size());
    auto map = [&](const Point& p) { return Point{(p.x - dx) * k, (p.y - dy) * k}; };
    for (const Subpath& sp : sub) {
        Subpath m;
        m.start = map(sp.start);
        m.segs.reserve(sp.segs.size());
        for (const Segment& s : sp.segs) {
            if (s.count > Segment::MAX_POINTS) throw core::ValueError("segment without a valid point count");
            // The copy carries over the kind and the count; only the points in use are then
            // replaced.
            Segment t = s;
            for (int i = 0; i < s.count; ++i) t.pts[i] = map(s.pts[i]);
            m.segs.push_back(t);
        }
        out.push_back(std::move(m));
    }
    return out;
}

// ---- icon finding -------------------------------------------------------------

std::vector<IconGroup> find_icons(std::span<const SvgShape> shapes, double width, double height) {
    // Boxes of every shape, background included, and the foreground.
    std::vector<Bounds> boxes;
    // Parallel to shapes, so an index in keep or in a group addresses both lists. _bbox throws on
    // a shape without subpaths, which is what makes the later front() calls valid.
    boxes.reserve(shapes.size());
    for (const SvgShape& sh : shapes) boxes.push_back(_bbox(sh));
    std::vector<std::size_t> keep;
    for (std::size_t i = 0; i < shapes.size(); ++i)
        if (!_is_background(boxes[i], shapes[i].fill, width, height)) keep.push_back(i);
    // Every group needs at least one kept shape, so too few shapes can never give enough icons.
    if (keep.size() < (std::size_t)MIN_ICONS) return {};

    // The coverage mask: first outlines only, holes never drawn.
    const double side = std::max(width, height);
    if (side == 0.0) throw core::ZeroDivisionError("float division by zero");
    // The longer side maps to MASK_SIDE pixels and the other follows in proportion: a 200 x 100
    // artboard gets a mask half as high as it is wide.
    const double k = (double)MASK_SIDE / side;
    const int W = mask_side(width * k);
    const int H = mask_side(height * k);
    raster::Mask mask(H, W, 1, 0);
    for (std::size_t i : keep) {
        core::check_interrupt();
        const Subpath& first = shapes[i].subpaths.front();
        const std::vector<Point> pts = _flat(first.start, first.segs, k);
        // Such a shape leaves no pixels but stays in keep, so it is still grouped below by its
        // start point.
        if (pts.size() < 3) continue;
        raster::fill_polygon(mask, pts, raster::FillRule::EvenOdd, 1);
        raster::draw_polygon_outline(mask, pts, 1);
    }

    // Grown by the disc dx^2 + dy^2 <= r^2, then 4-connected components.
    const int r = std::max(1, (int)core::round_half_even(GAP * MASK_SIDE / 2.0));
    // Neighbours both grow by r, so gaps of up to about 2r pixels close; GAP is thereby a share of
    // the longer artboard side.
    const raster::Mask m = raster::binary_dilation(mask, raster::structure_disc(r, (double)r * r));
    const raster::Labels lab = raster::label(m, raster::Connectivity::Four);

    // Every shape joins the label under its outline's start pixel; label 0
    // (outside every component) is a group like any other.
    std::vector<std::pair<std::int32_t, std::vector<std::size_t>>> groups;
    // Maps a label to its position in groups. The groups themselves stay in a vector, in order of
    // first appearance, so the result does not depend on hash order.
    std::unordered_map<std::int32_t, std::size_t> where;
    for (std::size_t i : keep) {
        const Point& s = shapes[i].subpaths.front().start;
        // A start on the right edge scales to about W, one past the last column, and is pulled
        // back to W - 1; points off the artboard likewise use the nearest border pixel.
        const auto xi = (int)truncate_clamped(s.x * k, 0, W - 1);
        const auto yi = (int)truncate_clamped(s.y * k, 0, H - 1);
        const std::int32_t l = lab.labels(yi, xi);
        // groups.size() is the position the new group is about to take, so the push must follow
        // before anything else changes groups.
        auto [it, fresh] = where.emplace(l, groups.size());
        if (fresh) groups.push_back({l, {}});
        groups[it->second].second.push_back(i);
    }

    std::vector<IconGroup> items;
    items.reserve(groups.size());
    std::vector<double> areas;
    for (auto& [l, idx] : groups) {
        // Braced initialisers are evaluated left to right, so the box is computed before idx is
        // moved away.
        items.push_back(IconGroup{box_of(boxes, idx), std::move(idx)});
        areas.push_back(box_area(items.back().box));
    }
    // The median gives a typical icon size that a few huge or tiny groups hardly shift.
    const double typical = core::median(areas);

    // Icons, pieces to merge, crumbs to drop; the order of `items` is kept.
    std::vector<IconGroup> big, small;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // areas still matches items by position, as moved-from entries stay in place. A NaN area
        // fails both comparisons and its group is dropped.
        if (areas[i] >= SMALL * typical) big.push_back(std::move(items[i]));
        else if (areas[i] >= CRUMB * typical) small.push_back(std::move(items[i]));
    }
    // Pieces and crumbs do not count towards the minimum. This must precede the merge, which
    // starts from big[0].
    if (big.size() < (std::size_t)MIN_ICONS) return {};

    // Each small piece joins the icon nearest to its centre (the earliest on
    // a tie), whose box grows for the pieces after it.
    for (const IconGroup& piece : small) {
        core::check_interrupt();
        const double cx = (piece.box.x0 + piece.box.x1) / 2.0;
        const double cy = (piece.box.y0 + piece.box.y1) / 2.0;
        std::size_t best = 0;
        // Measured to the box and not to its centre, so a piece whose centre lies within a large
        // icon has distance 0.
        double best_d = dist_to(big[0].box, cx, cy);
        for (std::size_t j = 1; j < big.size(); ++j) {
            const double d = dist_to(big[j].box, cx, cy);
            // The strict comparison keeps the earlier icon on a tie. Nothing compares less than
            // NaN, so a NaN first distance needs the second test to be replaced.
            if (d < best_d || (std::isnan(best_d) && !std::isnan(d))) {
                best = j;
                best_d = d;
            }
        }
        IconGroup& target = big[best];
        target.indices.insert(target.indices.end(), piece.indices.begin(), piece.indices.end());
        // Must follow the insert, since the box is rebuilt from the full index list.
        target.box = box_of(boxes, target.indices);
    }

    // Reading order: by top, then rows, each row by left edge.
    std::vector<double> tops;
    for (const IconGroup& g : big) tops.push_back(g.box.y0);
    std::vector<Row> rows;
    for (std::size_t at : core::argsort_stable(tops)) {
        IconGroup& g = big[at];
        // An icon joins the current row when its vertical centre falls within the row's span. With
        // a row at 0..40, an icon at 10..60 (centre 35) joins and stretches the row to 60; one at
        // 30..90 (centre 60) would have opened a new row at 40 but joins after that stretch. Only
        // the last row is tried, which relies on the order by top.
        const double c = (g.box.y0 + g.box.y1) / 2.0;
        if (!rows.empty() && rows.back().top <= c && c <= rows.back().bottom) {
            Row& row = rows.back();
            row.top = std::min(row.top, g.box.y0);
            row.bottom = std::max(row.bottom, g.box.y1);
            row.items.push_back(std::move(g));
        } else {
            rows.push_back(Row{g.box.y0, g.box.y1, {}});
            rows.back().items.push_back(std::move(g));
        }
    }
    std::vector<IconGroup> out;
    out.reserve(big.size());
    for (Row& row : rows) {
        std::vector<double> lefts;
        for (const IconGroup& g : row.items) lefts.push_back(g.box.x0);
        for (std::size_t at : core::argsort_stable(lefts)) {
            // The sort order names each position once, so no group is moved from twice.
            IconGroup g = std::move(row.items[at]);
            // Merged pieces were appended behind the icon's own shapes; ascending indices restore
            // the drawing order, which icon_shapes follows.
            std::sort(g.indices.begin(), g.indices.end());
            out.push_back(std::move(g));
        }
    }
    return out;
}

// ---- icon placement -------------------------------------------------------------

IconArtboard icon_shapes(std::span<const SvgShape> shapes, const Bounds& box,
                         std::span<const std::size_t> idx, double area) {
    // One margin, taken from the longer side, is used on all four sides, so a flat box also gains
    // height or width from it.
    const double m = MARGIN * std::max(box.x1 - box.x0, box.y1 - box.y0);
    const double x0 = box.x0 - m, y0 = box.y0 - m, x1 = box.x1 + m, y1 = box.y1 + m;
    const double w = x1 - x0, h = y1 - y0;
    const double frame = w * h;
    // A single-point box leaves a frame without area: no scale exists.
    if (frame == 0.0) throw core::ZeroDivisionError("icon box of a single point has no artboard");
    // Scaling both sides by k multiplies the area by k squared: a 100 x 25 frame (2500) and an
    // area of 10000 give k = 2, hence 200 x 50.
    const double k = std::sqrt(area / frame);
    // Catches a NaN box, a negative area and a frame so tiny that the quotient overflows.
    if (!std::isfinite(k)) throw core::ValueError("icon artboard scale is not a finite number");
    // In output units, so rings are measured against it only after _move has scaled them.
    const double speck = SPECK_AREA * area;

    IconArtboard out;
    for (std::size_t i : idx) {
        if (i >= shapes.size()) throw core::IndexError("list index out of range");
        // The frame's corner becomes the origin, which puts the box itself m * k in from the left
        // and top.
        std::vector<Subpath> moved = _move(shapes[i].subpaths, k, x0, y0);
        std::vector<Subpath> kept;
        for (Subpath& sp : moved)
            if (_ring_area(sp) >= speck) kept.push_back(std::move(sp));
        // Rings are filtered one by one, so a shape can lose some and keep the rest; one that
        // loses all of them is left out entirely.
        if (!kept.empty()) out.shapes.push_back(SvgShape{shapes[i].fill, std::move(kept)});
    }
    // Up to rounding, width times height equals the requested area.
    out.width = w * k;
    out.height = h * k;
    return out;
}

}  // namespace velkin::tracing::split
