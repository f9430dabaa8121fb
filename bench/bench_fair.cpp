// Outline fairing at its two costly extremes: one long corner-free loop
// (a wobbly blob of thousands of cubics, which no primitive fits, so the
// whole loop goes through the straight-run walk) and many small traced-like
// loops (wobbly circles, ellipses and rounded squares with corners). The
// straight-run walk is also timed against measuring every candidate afresh.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>

#include "core/random.h"
#include "tracing/fair/fair.h"
#include "tracing/fair/measures.h"
#include "tracing/fair/runs.h"

namespace {

using velkin::Point;
using velkin::Segment;
using velkin::Subpath;

// The closed curve r(t) = R (1 + w sin(k t) + w2 sin(k2 t)) round (cx, cy)
// as n cubics whose handles follow the curve's derivative, so that no join
// is a corner.
Subpath blob(double cx, double cy, double R, double w, int k, double w2, int k2, int n) {
    const double two_pi = 2 * std::numbers::pi;
    auto at = [&](double t) {
        const double r = R * (1 + w * std::sin(k * t) + w2 * std::sin(k2 * t));
        return Point{cx + r * std::cos(t), cy + r * std::sin(t)};
    };
    auto d = [&](double t) {
        const double r = R * (1 + w * std::sin(k * t) + w2 * std::sin(k2 * t));
        const double dr = R * (w * k * std::cos(k * t) + w2 * k2 * std::cos(k2 * t));
        return Point{dr * std::cos(t) - r * std::sin(t), dr * std::sin(t) + r * std::cos(t)};
    };
    const double h = two_pi / n;
    Subpath s{at(0.0), {}};
    for (int i = 0; i < n; ++i) {
        const double t0 = i * h, t1 = (i + 1) * h;
        const Point p0 = at(t0), p3 = i + 1 == n ? s.start : at(t1), d0 = d(t0), d1 = d(t1);
        s.segs.push_back(Segment::cubic(Point{p0.x + d0.x * h / 3, p0.y + d0.y * h / 3},
                                        Point{p3.x - d1.x * h / 3, p3.y - d1.y * h / 3}, p3));
    }
    return s;
}

void BM_LongCornerFreeLoop(benchmark::State& state) {
    const int n = (int)state.range(0);
    const std::vector<Subpath> sub = {blob(2000, 2000, 1500, 0.01, 37, 0.004, 211, n)};
    for (auto _ : state) {
        auto out = velkin::tracing::fair::fair_subpaths(sub, 1.5, 0.6, 0.0);
        benchmark::DoNotOptimize(out);
    }
    state.counters["segments"] = n;
}
BENCHMARK(BM_LongCornerFreeLoop)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

void BM_ManySmallLoops(benchmark::State& state) {
    velkin::core::Rng rng(5);
    std::vector<Subpath> sub;
    for (int i = 0; i < (int)state.range(0); ++i) {
        const double cx = 20 + 30 * (i % 100), cy = 20 + 30 * (i / 100);
        switch (i % 3) {
            case 0:  // a nearly round dot
                sub.push_back(blob(cx, cy, 6 + 4 * rng.uniform(), 0.02, 5, 0.0, 1, 12));
                break;
            case 1:  // a lumpy ellipse-like blob
                sub.push_back(blob(cx, cy, 9, 0.15, 2, 0.03, 7, 16));
                break;
            default: {  // a square with wobbly sides and four corners
                Subpath s{Point{cx - 8, cy - 8}, {}};
                const Point c[4] = {{cx + 8, cy - 8}, {cx + 8, cy + 8}, {cx - 8, cy + 8}, {cx - 8, cy - 8}};
                Point from = s.start;
                for (const Point& to : c) {
                    for (int k = 1; k <= 4; ++k) {
                        const double t = k / 4.0;
                        const Point e = k == 4 ? to
                                               : Point{from.x + (to.x - from.x) * t + (rng.uniform() - 0.5) * 0.4,
                                                       from.y + (to.y - from.y) * t + (rng.uniform() - 0.5) * 0.4};
                        s.segs.push_back(Segment::line(e));
                    }
                    from = to;
                }
                sub.push_back(s);
            }
        }
    }
    for (auto _ : state) {
        auto out = velkin::tracing::fair::fair_subpaths(sub, 1.5, 0.6, 0.0);
        benchmark::DoNotOptimize(out);
    }
    state.counters["loops"] = (double)sub.size();
}
BENCHMARK(BM_ManySmallLoops)->Arg(3000)->Unit(benchmark::kMillisecond);

// The straight-run walk over a whole corner-free loop: cached samples with
// cheap tests first against sampling and measuring every candidate.
void run_walk(benchmark::State& state, bool plain) {
    const int n = (int)state.range(0);
    const Subpath s = blob(2000, 2000, 1500, 0.01, 37, 0.004, 211, n);
    const auto piece = velkin::tracing::fair::_segments(s.start, s.segs);
    for (auto _ : state) {
        auto out = plain ? velkin::tracing::fair::detail::straight_runs_plain(piece, 1.5)
                         : velkin::tracing::fair::_straight_runs(piece, 1.5);
        benchmark::DoNotOptimize(out);
    }
    state.counters["segments"] = n;
}
void BM_StraightRunsWalk(benchmark::State& state) { run_walk(state, false); }
void BM_StraightRunsFresh(benchmark::State& state) { run_walk(state, true); }
BENCHMARK(BM_StraightRunsWalk)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StraightRunsFresh)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
