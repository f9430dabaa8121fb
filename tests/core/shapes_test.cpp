// The end point of a segment: its last point, and an error of ours for a
// segment that holds no end (no points, or more than it can store).
#include "core/shapes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"

namespace velkin {
namespace {

TEST(Segment, EndIsTheLastPointAndCanBeMoved) {
    struct Case {
        Segment seg;
        Point end;
    };
    const std::vector<Case> cases = {
        {Segment::line({3, 4}), {3, 4}},
        {Segment::line2({1, 2}, {5, 6}), {5, 6}},
        {Segment::cubic({1, 1}, {2, 2}, {7, 8}), {7, 8}},
    };
    for (const Case& c : cases) {
        Segment s = c.seg;
        EXPECT_EQ(static_cast<const Segment&>(s).end(), c.end) << s.kind << int(s.count);
        s.end() = Point{-1, -2};
        EXPECT_EQ(s.pts[s.count - 1u], (Point{-1, -2}));
        for (int i = 0; i + 1 < s.count; ++i) EXPECT_EQ(s.pts[i], c.seg.pts[i]);  // only the end moved
    }
}

TEST(Segment, WithoutAnEndPointEndRaisesIndexError) {
    for (const int count : {0, Segment::MAX_POINTS + 1, 255}) {
        Segment s = Segment::cubic({1, 1}, {2, 2}, {3, 3});
        s.count = static_cast<std::uint8_t>(count);
        const Segment& cs = s;
        EXPECT_THROW((void)cs.end(), core::IndexError) << count;
        EXPECT_THROW((void)s.end(), core::IndexError) << count;
    }
    EXPECT_THROW((void)Segment{}.end(), core::IndexError);  // a default segment holds no point yet
}

}  // namespace
}  // namespace velkin
