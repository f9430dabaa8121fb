/*
 * Checks polygon filling and outline drawing on small masks by comparing the result with rows of
 * text. Integer coordinates are pixel centres, with x along the columns and y down the rows. A
 * fill takes the centres inside the rings, half-open at the edges, while an outline also marks the
 * pixels on the right and bottom edges. The two are tested alone and then together on one mask.
 */
#include "raster/polygon.h"

#include <gtest/gtest.h>

#include <cmath>

#include "raster_fixtures.h"

namespace velkin::raster {
namespace {

using testing::mask_text;
using Rows = std::vector<std::string>;
using Ring = std::vector<Point>;

// Corners run top left, top right, bottom right, bottom left; the first is not repeated, so the
// ring's last edge is implied.
Ring square(double x0, double y0, double x1, double y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

TEST(PolygonFill, PixelCentresHalfOpen) {
    struct Case {
        Ring ring;
        Rows want;
    };
    // In the triangle case the slanted edge x + y = 5 runs through the centres of columns 4, 3 and
    // 2 in rows 1, 2 and 3; as a right edge it leaves them out.
    const std::vector<Case> cases = {
        // Centres on the left and top edges are in, on the right and bottom out.
        {square(0, 0, 4, 3), {"1111.", "1111.", "1111.", ".....", "....."}},
        // The diamond through the side midpoints of pixel (2, 2), moved by
        // (-0.5, -0.5): exactly that pixel.
        {{{2, 1.5}, {2.5, 2}, {2, 2.5}, {1.5, 2}}, {".....", ".....", "..1..", ".....", "....."}},
        {{{0.5, 0.5}, {4.5, 0.5}, {0.5, 4.5}}, {".....", ".111.", ".11..", ".1...", "....."}},
        // Partly outside: clipped.
        {square(-10, 3, 2.5, 100), {".....", ".....", ".....", "111..", "111.."}},
        // Fewer than three points, or wholly outside: nothing.
        {{{0, 0}, {4, 4}}, {".....", ".....", ".....", ".....", "....."}},
        {square(6, 6, 9, 9), {".....", ".....", ".....", ".....", "....."}},
    };
    for (const Case& c : cases) {
        Mask m(5, 5);
        fill_polygon(m, c.ring);
        EXPECT_EQ(mask_text(m), c.want);
    }
}

TEST(PolygonFill, EvenOddAndNonZero) {
    // Both rings turn the same way, so inside the inner one the winding number is 2 and NonZero
    // fills it. Reversed, it is 1 - 1 = 0, a hole. EvenOdd ignores direction.
    const Ring outer = square(0, 0, 6, 6), inner = square(2, 2, 4, 4);
    const Ring inner_reversed(inner.rbegin(), inner.rend());
    const Rows holed = {"111111", "111111", "11..11", "11..11", "111111", "111111"};
    const Rows solid(6, "111111");
    struct Case {
        Ring hole;
        FillRule rule;
        Rows want;
    };
    const std::vector<Case> cases = {
        {inner, FillRule::EvenOdd, holed},
        {inner, FillRule::NonZero, solid},
        {inner_reversed, FillRule::EvenOdd, holed},
        {inner_reversed, FillRule::NonZero, holed},
    };
    for (const Case& c : cases) {
        Mask m(6, 6);
        fill_polygons(m, {outer, c.hole}, c.rule);
        EXPECT_EQ(mask_text(m), c.want);
    }
}

TEST(PolygonFill, SharedEdgesFillEachPixelOnce) {
    Mask a(3, 6), b(3, 6);
    fill_polygon(a, square(0, 0, 2.5, 3));
    fill_polygon(b, square(2.5, 0, 6, 3));
    // The edge at 2.5 lies between centres: a takes columns 0 to 2, b takes 3 to 5.
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i] + b[i], 1) << i;
    fill_polygon(a, square(0, 0, 2, 2), FillRule::EvenOdd, 7);
    EXPECT_EQ(a(1, 1), 7);
}

TEST(PolygonFill, HugeAndBadCoordinates) {
    Mask m(4, 4);
    fill_polygon(m, {{-1e15, -1e15}, {1e15, -1e15}, {0, 1e15}});
    EXPECT_EQ(mask_text(m), (Rows(4, "1111")));
    EXPECT_THROW(fill_polygon(m, {{0, 0}, {std::nan(""), 1}, {1, 1}}), core::ValueError);
    Mask o(4, 4);
    // Stepping through 2e15 pixels would take far too long; the four inside the picture must still
    // be set.
    draw_polygon_outline(o, {{-1e15, 0}, {1e15, 0}});
    EXPECT_EQ(mask_text(o), (Rows{"1111", "....", "....", "...."}));
}

TEST(PolygonOutline, EdgesAndFillTogether) {
    Mask m(5, 5);
    draw_polygon_outline(m, square(0, 0, 3, 3));
    EXPECT_EQ(mask_text(m), (Rows{"1111.", "1..1.", "1..1.", "1111.", "....."}));
    Mask d(5, 5);
    draw_polygon_outline(d, {{0.4, 0.4}, {3.6, 2.5}});  // rounded to (0, 0) -> (4, 2)
    // The ring's closing edge runs back from (4, 2) to (0, 0) and must add no pixels of its own.
    EXPECT_EQ(mask_text(d), (Rows{"11...", "..1..", "...11", ".....", "....."}));
    Mask p(3, 3);
    draw_polygon_outline(p, {{1, 1}});
    EXPECT_EQ(mask_text(p), (Rows{"...", ".1.", "..."}));
    // Fill plus outline covers the closed square with its edges.
    Mask both(5, 5);
    fill_polygon(both, square(0, 0, 3, 3));
    draw_polygon_outline(both, square(0, 0, 3, 3));
    EXPECT_EQ(mask_text(both), (Rows{"1111.", "1111.", "1111.", "1111.", "....."}));
}

}  // namespace
}  // namespace velkin::raster
