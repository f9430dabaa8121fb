// Icon-set splitting: the background test, flattening, icon finding on the
// coverage mask and icon placement.
#include "tracing/split.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/errors.h"
#include "tracing/constants.h"
#include "tracing/geometry/geometry.h"

namespace velkin::tracing::split {
namespace {

Subpath rect_path(double x0, double y0, double x1, double y1) {
    Subpath sp;
    sp.start = {x0, y0};
    sp.segs = {Segment::line({x1, y0}), Segment::line({x1, y1}), Segment::line({x0, y1}), Segment::line({x0, y0})};
    return sp;
}

SvgShape rect(double x0, double y0, double x1, double y1, const std::string& fill = "#202020") {
    return SvgShape{fill, {rect_path(x0, y0, x1, y1)}};
}

// A round blob drawn with four cubics around (cx, cy).
SvgShape blob(double cx, double cy, double r, const std::string& fill = "#D04020") {
    const double c = 0.5523 * r;
    Subpath sp;
    sp.start = {cx + r, cy};
    sp.segs = {Segment::cubic({cx + r, cy + c}, {cx + c, cy + r}, {cx, cy + r}),
               Segment::cubic({cx - c, cy + r}, {cx - r, cy + c}, {cx - r, cy}),
               Segment::cubic({cx - r, cy - c}, {cx - c, cy - r}, {cx, cy - r}),
               Segment::cubic({cx + c, cy - r}, {cx + r, cy - c}, {cx + r, cy})};
    return SvgShape{fill, {sp}};
}

std::vector<std::vector<std::size_t>> indices_of(const std::vector<IconGroup>& groups) {
    std::vector<std::vector<std::size_t>> out;
    for (const IconGroup& g : groups) out.push_back(g.indices);
    return out;
}

// ---- shape bounds, background, flattening ------------------------------------

TEST(SplitLight, ChannelsOfTwoHundredOrMoreAreLight) {
    struct Case {
        const char* fill;
        bool light;
    } cases[] = {{"#C8C8C8", true}, {"#C7FFFF", false}, {"#ffffff", true},
                 {"#FFFFC7", false}, {"#FFC7FF", false}, {"#000000", false}};
    for (const Case& c : cases) EXPECT_EQ(_light(c.fill), c.light) << c.fill;
    EXPECT_THROW(_light("#GG0000"), core::ValueError);
    EXPECT_THROW(_light("#FFF"), core::ValueError);
}

TEST(SplitBackground, SizeRuleAndLightAreaRule) {
    const double w = 1000, h = 500;
    struct Case {
        Bounds box;
        const char* fill;
        bool background;
    } cases[] = {
        {{50, 25, 950, 475}, "#101010", true},     // exactly 90 % of both sides
        {{50, 0, 949, 500}, "#101010", false},     // 89.9 % of the width, full height
        {{0, 0, 500, 250}, "#C8C8C8", true},       // light, a quarter of the area
        {{0, 0, 500, 250}, "#C7C8C8", false},      // the same box, not light
        {{0, 0, 1000, 100}, "#FFFFFF", false},     // light, full width but a fifth of the area
        {{0, 0, 500, 249}, "#FFFFFF", false},      // light, just under a quarter
    };
    for (const Case& c : cases)
        EXPECT_EQ(_is_background(c.box, c.fill, w, h), c.background) << c.box.x1 << " x " << c.box.y1 << " " << c.fill;
}

TEST(SplitFlat, LinesCubicsAndScale) {
    // No segments: the start alone, scaled.
    std::vector<Point> one = _flat({3, 4}, {}, 2.0);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], (Point{6, 8}));

    // A closed square of lines: five points, the first equal to the last.
    Subpath sq = rect_path(1, 1, 5, 3);
    std::vector<Point> s = _flat(sq.start, sq.segs, 0.5);
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(s.front(), s.back());
    EXPECT_EQ(s[2], (Point{2.5, 1.5}));

    // One cubic: the start and eight samples, the middle one (p0 + 3 p1 + 3 p2 + p3) / 8.
    const Point p0{0, 0}, p1{8, 16}, p2{24, 16}, p3{32, 0};
    std::vector<Segment> cub{Segment::cubic(p1, p2, p3)};
    std::vector<Point> c = _flat(p0, cub, 3.0);
    ASSERT_EQ(c.size(), 9u);
    EXPECT_EQ(c[4], (Point{3.0 * (p0.x + 3 * p1.x + 3 * p2.x + p3.x) / 8, 3.0 * (p0.y + 3 * p1.y + 3 * p2.y + p3.y) / 8}));
    EXPECT_EQ(c[8], (Point{96, 0}));

    // A line carrying two points (a corner and its end) gives both, and a
    // cubic after it starts from the line's end.
    std::vector<Segment> mixed{Segment::line2({10, 0}, {10, 10}), Segment::cubic({10, 10}, {0, 10}, {0, 10})};
    std::vector<Point> m = _flat({0, 0}, mixed, 1.0);
    ASSERT_EQ(m.size(), 1u + 2u + 8u);
    EXPECT_EQ(m[1], (Point{10, 0}));
    EXPECT_EQ(m[2], (Point{10, 10}));
    EXPECT_EQ(m[10], (Point{0, 10}));
}

TEST(SplitBbox, ControlPointsAndEveryPointInOrder) {
    Subpath a;
    a.start = {0, 0};
    a.segs = {Segment::cubic({2, -10}, {8, 20}, {10, 0}), Segment::line({0, 0})};
    SvgShape sh{"#000000", {a, rect_path(-3, 1, 1, 2)}};
    EXPECT_EQ(_bbox(sh), (Bounds{-3, -10, 10, 20}));

    std::vector<Point> seen;
    _points(sh.subpaths, [&](const Point& p) { seen.push_back(p); });
    std::vector<Point> want{{0, 0}, {2, -10}, {8, 20}, {10, 0}, {0, 0}, {-3, 1}, {1, 1}, {1, 2}, {-3, 2}, {-3, 1}};
    EXPECT_EQ(seen, want);

    EXPECT_THROW(_bbox(SvgShape{"#000000", {}}), core::ValueError);
}

// ---- icon finding ---------------------------------------------------------------

TEST(FindIcons, SixSeparateIconsComeInReadingOrder) {
    // A white background, then six icons in two rows of three, listed out of
    // reading order; each icon is a dark frame with a blob inside it (inside
    // the outer outline, so it joins the frame's icon although the frame has
    // a hole) and the second row sits a little lower on its right.
    std::vector<SvgShape> shapes;
    shapes.push_back(rect(0, 0, 1200, 800, "#FFFFFF"));
    struct Icon {
        double x, y;
    } icons[] = {{800, 450}, {100, 100}, {450, 470}, {800, 120}, {100, 440}, {450, 100}};
    for (const Icon& ic : icons) {
        SvgShape frame = rect(ic.x, ic.y, ic.x + 250, ic.y + 250);
        frame.subpaths.push_back(rect_path(ic.x + 20, ic.y + 20, ic.x + 230, ic.y + 230));  // its hole
        shapes.push_back(frame);
        shapes.push_back(blob(ic.x + 125, ic.y + 125, 60));
    }
    const std::vector<IconGroup> got = find_icons(shapes, 1200, 800);
    // Reading order: (100,100) (450,100) (800,120), then (100,440) (450,470) (800,450).
    const std::vector<std::vector<std::size_t>> want{{3, 4}, {11, 12}, {7, 8}, {9, 10}, {5, 6}, {1, 2}};
    EXPECT_EQ(indices_of(got), want);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0].box, (Bounds{100, 100, 350, 350}));

    // Each icon on its own artboard of the sheet's area, framed by a margin
    // of 6 % of its longer side on every side.
    for (const IconGroup& g : got) {
        const IconArtboard a = icon_shapes(shapes, g.box, g.indices, 1200.0 * 800.0);
        ASSERT_EQ(a.shapes.size(), 2u);
        EXPECT_NEAR(a.width * a.height, 1200.0 * 800.0, 1e-6);
        Bounds u = _bbox(a.shapes[0]);
        const Bounds b = _bbox(a.shapes[1]);
        u = Bounds{std::min(u.x0, b.x0), std::min(u.y0, b.y0), std::max(u.x1, b.x1), std::max(u.y1, b.y1)};
        const double margin = 0.06 * a.width / 1.12;  // the box is square: width = side * 1.12 * k
        EXPECT_NEAR(u.x0, margin, 1e-9);
        EXPECT_NEAR(u.y0, margin, 1e-9);
        EXPECT_NEAR(a.width - u.x1, margin, 1e-9);
        EXPECT_NEAR(a.height - u.y1, margin, 1e-9);
    }
}

TEST(FindIcons, NotAnIconSet) {
    // Fewer than two foreground shapes (a background and one blob).
    std::vector<SvgShape> one{rect(0, 0, 1000, 1000, "#FFFFFF"), blob(500, 500, 100)};
    EXPECT_TRUE(find_icons(one, 1000, 1000).empty());
    // Two shapes whose grown outlines touch: a single component.
    std::vector<SvgShape> close{rect(100, 100, 300, 300), rect(305, 100, 500, 300)};
    EXPECT_TRUE(find_icons(close, 1000, 1000).empty());
    // Far enough apart, they are two icons.
    std::vector<SvgShape> apart{rect(100, 100, 300, 300), rect(330, 100, 500, 300)};
    EXPECT_EQ(find_icons(apart, 1000, 1000).size(), 2u);
}

TEST(FindIcons, SmallPiecesMergeCrumbsDropAndFifteenPercentStands) {
    // Four 100 x 100 icons far apart (median area 10000), a 30 x 30 piece
    // (9 %) nearest the second icon, a 5 x 5 crumb (0.25 %) and a 30 x 50
    // box of exactly 15 %.
    std::vector<SvgShape> shapes{
        rect(700, 100, 800, 200),   // 0
        rect(100, 100, 200, 200),   // 1
        rect(100, 600, 200, 700),   // 2
        rect(700, 600, 800, 700),   // 3
        rect(250, 160, 280, 190),   // 4: piece, 50 from icon 1, far from icon 0
        rect(450, 900, 455, 905),   // 5: crumb
        rect(450, 350, 480, 400),   // 6: 15 %
    };
    const std::vector<IconGroup> got = find_icons(shapes, 1000, 1000);
    const std::vector<std::vector<std::size_t>> want{{1, 4}, {0}, {6}, {2}, {3}};
    EXPECT_EQ(indices_of(got), want);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].box, (Bounds{100, 100, 280, 200}));  // grown over the piece
}

TEST(FindIcons, MergedIndicesComeOutAscendingAndTiesGoToTheEarlierIcon) {
    // The piece (index 0) lies at the same distance from both icons: the
    // earlier icon (in the order of the groups) takes it.
    std::vector<SvgShape> shapes{
        rect(485, 135, 515, 165),   // 0: piece centred at (500, 150)
        rect(100, 100, 200, 200),   // 1: 300 to its left
        rect(800, 100, 900, 200),   // 2: 300 to its right
    };
    const std::vector<IconGroup> got = find_icons(shapes, 1000, 1000);
    EXPECT_EQ(indices_of(got), (std::vector<std::vector<std::size_t>>{{0, 1}, {2}}));
}

TEST(FindIcons, RowsTakeItemsWhoseCentreLiesInTheLatestRow) {
    // A (top 0, bottom 100), B (40 .. 140), C (120 .. 220): B joins A's row,
    // whose extent grows to 140; C's centre 170 starts a second row. Within
    // the first row B is left of A.
    std::vector<SvgShape> shapes{
        rect(600, 0, 700, 100),     // 0: A
        rect(100, 40, 200, 140),    // 1: B
        rect(350, 120, 450, 220),   // 2: C
    };
    EXPECT_EQ(indices_of(find_icons(shapes, 800, 800)), (std::vector<std::vector<std::size_t>>{{1}, {0}, {2}}));
    // A centre exactly on the row's bottom joins the row.
    std::vector<SvgShape> edge{rect(600, 0, 700, 100), rect(100, 50, 200, 150), rect(350, 101, 450, 201)};
    EXPECT_EQ(indices_of(find_icons(edge, 800, 800)), (std::vector<std::vector<std::size_t>>{{1}, {0}, {2}}));
}

TEST(FindIcons, UndrawnOutlinesShareTheUnlabelledGroup) {
    // Two outlines of a single line flatten to two points: not drawn, and
    // their start pixels lie outside every component, so both form one group.
    auto stroke = [](double x0, double y0, double x1, double y1) {
        Subpath sp;
        sp.start = {x0, y0};
        sp.segs = {Segment::line({x1, y1})};
        return SvgShape{"#000000", {sp}};
    };
    std::vector<SvgShape> shapes{rect(100, 100, 200, 200), stroke(50, 700, 150, 800), rect(600, 100, 700, 200),
                                 stroke(800, 700, 900, 800)};
    EXPECT_EQ(indices_of(find_icons(shapes, 1000, 1000)),
              (std::vector<std::vector<std::size_t>>{{0}, {2}, {1, 3}}));
}

TEST(FindIcons, BoxesWithoutAreaAreAllIcons) {
    // Flat horizontal outlines: every box has area 0, so the median is 0.
    auto flat = [](double x0, double x1, double y) {
        Subpath sp;
        sp.start = {x0, y};
        sp.segs = {Segment::line({x1, y}), Segment::line({x0, y})};
        return SvgShape{"#000000", {sp}};
    };
    std::vector<SvgShape> shapes{flat(500, 900, 300), flat(100, 300, 300)};
    EXPECT_EQ(indices_of(find_icons(shapes, 1000, 1000)), (std::vector<std::vector<std::size_t>>{{1}, {0}}));
}

TEST(FindIcons, WideArtboardAndStartOnTheFarEdge) {
    // 3000 x 1500 maps onto a 1200 x 600 mask; an outline starting at
    // x = width is looked up in the last column.
    Subpath tri;
    tri.start = {3000, 1400};
    tri.segs = {Segment::line({2800, 1400}), Segment::line({2900, 1200}), Segment::line({3000, 1400})};
    std::vector<SvgShape> shapes{rect(100, 100, 400, 400), SvgShape{"#000000", {tri}}};
    const std::vector<IconGroup> got = find_icons(shapes, 3000, 1500);
    EXPECT_EQ(indices_of(got), (std::vector<std::vector<std::size_t>>{{0}, {1}}));
}

TEST(FindIcons, OutOfContractInputsFail) {
    std::vector<SvgShape> shapes{rect(100, 100, 200, 200), rect(600, 100, 700, 200)};
    // On a 0 x 0 artboard every box spans "90 %" of both sides: all background.
    EXPECT_TRUE(find_icons(shapes, 0, 0).empty());
    shapes.push_back(SvgShape{"#000000", {}});
    EXPECT_THROW(find_icons(shapes, 1000, 1000), core::ValueError);
}

// ---- icon placement -----------------------------------------------------------

TEST(IconShapes, FramesTheIconWithItsMarginAtTheSheetsArea) {
    std::vector<SvgShape> shapes{rect(100, 100, 200, 200)};
    const std::vector<std::size_t> idx{0};
    const IconArtboard a = icon_shapes(shapes, Bounds{100, 100, 200, 200}, idx, 500000.0);
    const double k = std::sqrt(500000.0 / (112.0 * 112.0));
    EXPECT_DOUBLE_EQ(a.width, std::sqrt(500000.0));
    EXPECT_DOUBLE_EQ(a.height, std::sqrt(500000.0));
    ASSERT_EQ(a.shapes.size(), 1u);
    EXPECT_DOUBLE_EQ(a.shapes[0].subpaths[0].start.x, 6 * k);
    EXPECT_DOUBLE_EQ(a.shapes[0].subpaths[0].start.y, 6 * k);
    EXPECT_DOUBLE_EQ(a.shapes[0].subpaths[0].segs[1].end().x, 106 * k);

    // A wide box: the margin is 6 % of the longer side on all four sides.
    const IconArtboard w = icon_shapes(shapes, Bounds{300, 400, 500, 450}, idx, 960000.0);
    EXPECT_DOUBLE_EQ(w.width / w.height, 224.0 / 74.0);
    EXPECT_NEAR(w.width * w.height, 960000.0, 1e-6);
    // The frame's corners are the artboard's: (288, 388) -> (0, 0).
    std::vector<SvgShape> corner{SvgShape{"#000000", {rect_path(288, 388, 512, 462)}}};
    const IconArtboard c = icon_shapes(corner, Bounds{300, 400, 500, 450}, idx, 960000.0);
    ASSERT_EQ(c.shapes.size(), 1u);
    EXPECT_EQ(c.shapes[0].subpaths[0].start, (Point{0, 0}));
    EXPECT_DOUBLE_EQ(c.shapes[0].subpaths[0].segs[1].end().x, c.width);
    EXPECT_DOUBLE_EQ(c.shapes[0].subpaths[0].segs[1].end().y, c.height);
}

TEST(IconShapes, SpecksAreLeftOutAtTheLimit) {
    // Box (6, 6, 106, 106) has the frame (0, 0, 112, 112); with the area
    // 112 * 112 the scale is exactly 1, so the outlines keep their areas.
    const double area = 112.0 * 112.0;
    const double speck = SPECK_AREA * area;
    auto sliver = [](double hgt) { return rect_path(0, 0, 1, hgt); };
    ASSERT_EQ(_ring_area(sliver(speck)), speck);
    std::vector<SvgShape> shapes{
        SvgShape{"#111111", {sliver(std::nextafter(speck, 0.0)), rect_path(10, 10, 20, 20)}},  // first dropped
        SvgShape{"#222222", {sliver(std::nextafter(speck, 0.0))}},                           // all dropped
        SvgShape{"#333333", {sliver(speck)}},                                                 // kept at the limit
    };
    const std::vector<SvgShape> before = shapes;
    const std::vector<std::size_t> idx{2, 1, 0};
    const IconArtboard a = icon_shapes(shapes, Bounds{6, 6, 106, 106}, idx, area);
    ASSERT_EQ(a.shapes.size(), 2u);
    EXPECT_EQ(a.shapes[0].fill, "#333333");
    EXPECT_EQ(a.shapes[1].fill, "#111111");
    ASSERT_EQ(a.shapes[1].subpaths.size(), 1u);
    EXPECT_EQ(a.shapes[1].subpaths[0], rect_path(10, 10, 20, 20));
    EXPECT_EQ(shapes, before);
}

TEST(IconShapes, CubicsStayCubicAndDegenerateBoxes) {
    std::vector<SvgShape> shapes{blob(150, 150, 40)};
    const std::vector<std::size_t> idx{0};
    const IconArtboard a = icon_shapes(shapes, _bbox(shapes[0]), idx, 10000.0);
    ASSERT_EQ(a.shapes.size(), 1u);
    ASSERT_EQ(a.shapes[0].subpaths[0].segs.size(), 4u);
    for (const Segment& s : a.shapes[0].subpaths[0].segs) EXPECT_TRUE(s.is_cubic());

    // A box without width still has a frame (its margin comes from the height).
    const IconArtboard thin = icon_shapes(shapes, Bounds{150, 100, 150, 200}, idx, 10000.0);
    EXPECT_TRUE(std::isfinite(thin.width) && std::isfinite(thin.height));
    EXPECT_DOUBLE_EQ(thin.width / thin.height, 12.0 / 112.0);
    // A single point has none: an error, not unbounded coordinates.
    EXPECT_THROW(icon_shapes(shapes, Bounds{150, 150, 150, 150}, idx, 10000.0), core::ZeroDivisionError);
    const std::vector<std::size_t> bad{1};
    EXPECT_THROW(icon_shapes(shapes, Bounds{100, 100, 200, 200}, bad, 10000.0), core::IndexError);
}

}  // namespace
}  // namespace velkin::tracing::split
