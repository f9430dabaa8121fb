// Boundary acceptances of the run fitting: a fit whose largest sample error,
// total turning or largest direction change is exactly at its limit is
// accepted; the smallest step past the limit refuses it. The runs here are
// straight, so all three measures are exactly 0 and the limits can be put
// exactly at, just under and just over them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tracing/geometry/geometry.h"

using namespace velkin;
using namespace velkin::tracing;

namespace {

constexpr double kTiny = std::numeric_limits<double>::denorm_min();

struct StraightRun {
    const char* name;
    Point start;
    std::vector<Segment> segs;
};

// Straight runs with evenly spaced control points: the samples, their chord
// parameters and the fitted cubic all lie on one axis-parallel line.
std::vector<StraightRun> straight_runs() {
    return {
        {"one horizontal cubic", {0, 0}, {Segment::cubic({1, 0}, {2, 0}, {3, 0})}},
        {"one vertical cubic", {5, 2}, {Segment::cubic({5, 4}, {5, 6}, {5, 8})}},
        {"two horizontal cubics", {0, 7}, {Segment::cubic({1, 7}, {2, 7}, {3, 7}), Segment::cubic({4, 7}, {5, 7}, {6, 7})}},
    };
}

enum class Limit { Error, Turn, Angle };

struct LimitCase {
    const char* name;
    Limit limit;
    double value;  // the limit handed to the fit; the measure itself is 0
    bool accepted;
};

const LimitCase kCases[] = {
    {"error exactly at its limit", Limit::Error, 0.0, true},
    {"error just over a limit of -denorm_min", Limit::Error, -kTiny, false},
    {"error over a limit of -1e-12", Limit::Error, -1e-12, false},
    {"error under a limit of denorm_min", Limit::Error, kTiny, true},
    {"error under a limit of 1e-12", Limit::Error, 1e-12, true},
    {"turn exactly at its limit", Limit::Turn, 0.0, true},
    {"turn just over a limit of -denorm_min", Limit::Turn, -kTiny, false},
    {"turn over a limit of -1e-12", Limit::Turn, -1e-12, false},
    {"turn under a limit of denorm_min", Limit::Turn, kTiny, true},
    {"turn under a limit of 1e-12", Limit::Turn, 1e-12, true},
    {"angle exactly at its limit", Limit::Angle, 0.0, true},
    {"angle just over a limit of -denorm_min", Limit::Angle, -kTiny, false},
    {"angle over a limit of -1e-12", Limit::Angle, -1e-12, false},
    {"angle under a limit of denorm_min", Limit::Angle, kTiny, true},
    {"angle under a limit of 1e-12", Limit::Angle, 1e-12, true},
};

std::optional<Segment> fit_with(const StraightRun& run, const LimitCase& c) {
    const double generous_err = 1.0;
    switch (c.limit) {
        case Limit::Error: return _fit_run(run.start, run.segs, c.value);
        case Limit::Turn: return _fit_run(run.start, run.segs, generous_err, std::nullopt, c.value);
        case Limit::Angle: return _fit_run(run.start, run.segs, generous_err, c.value, std::nullopt);
    }
    return std::nullopt;
}

TEST(RunLimits, StraightRunsFitOntoTheirLine) {
    // The premise of the table below: without limits each run gives a cubic
    // on its own line, ending at the run's end point.
    for (const auto& run : straight_runs()) {
        SCOPED_TRACE(run.name);
        const auto fit = _fit_run(run.start, run.segs, 1.0, 3.0, 3.0);
        ASSERT_TRUE(fit);
        EXPECT_EQ(fit->kind, 'C');
        EXPECT_EQ(fit->pts[2], run.segs.back().pts[2]);
        for (int k = 0; k < 2; ++k) {
            if (run.start.y == run.segs.back().pts[2].y) {
                EXPECT_EQ(fit->pts[k].y, run.start.y);
            } else {
                EXPECT_EQ(fit->pts[k].x, run.start.x);
            }
        }
    }
}

TEST(RunLimits, AMeasureExactlyAtItsLimitIsAccepted) {
    for (const auto& run : straight_runs())
        for (const auto& c : kCases) {
            SCOPED_TRACE(std::string(run.name) + ": " + c.name);
            EXPECT_EQ(fit_with(run, c).has_value(), c.accepted);
        }
}

TEST(RunLimits, AtTheLimitAllThreeTogether) {
    // All three limits at 0 at once: still accepted; any one of them a hair
    // below 0 refuses the fit.
    for (const auto& run : straight_runs()) {
        SCOPED_TRACE(run.name);
        EXPECT_TRUE(_fit_run(run.start, run.segs, 0.0, 0.0, 0.0));
        EXPECT_FALSE(_fit_run(run.start, run.segs, -kTiny, 0.0, 0.0));
        EXPECT_FALSE(_fit_run(run.start, run.segs, 0.0, -kTiny, 0.0));
        EXPECT_FALSE(_fit_run(run.start, run.segs, 0.0, 0.0, -kTiny));
    }
}

}  // namespace
