// Straight-edge alignment on a picture of many boxes: 5,000 rectangles in a
// 50 x 100 grid, 20,000 straight edges, every rectangle's sides a little off
// the lines they share with their neighbours. The grid-indexed pair search
// (what align_edges uses) against the full search over every pair.
#include <benchmark/benchmark.h>

#include "core/random.h"
#include "tracing/geometry/align.h"

namespace {

using velkin::Point;
using velkin::Segment;
using velkin::Subpath;

std::vector<std::vector<Subpath>> boxes(int rows, int cols) {
    velkin::core::Rng rng(1);
    auto jitter = [&] { return (rng.uniform() - 0.5) * 0.8; };
    std::vector<std::vector<Subpath>> shapes;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const double x = c * 26.0, y = r * 18.0, w = 20.0, h = 12.0;
            Subpath sp{Point{x + jitter(), y + jitter()}, {}};
            sp.segs.push_back(Segment::line(Point{x + w + jitter(), y + jitter()}));
            sp.segs.push_back(Segment::line(Point{x + w + jitter(), y + h + jitter()}));
            sp.segs.push_back(Segment::line(Point{x + jitter(), y + h + jitter()}));
            sp.segs.push_back(Segment::line(sp.start));
            shapes.push_back({sp});
        }
    return shapes;
}

void run(benchmark::State& state, velkin::tracing::detail::PairSearch search) {
    const auto shapes = boxes(50, 100);
    bool moved = false;
    for (auto _ : state) {
        auto out = velkin::tracing::detail::align_edges(shapes, 1.25, &moved, search);
        benchmark::DoNotOptimize(out);
    }
    state.counters["edges"] = 4.0 * (double)shapes.size();
    state.counters["moved"] = moved ? 1 : 0;
}

void BM_AlignEdges_Indexed(benchmark::State& state) { run(state, velkin::tracing::detail::PairSearch::Indexed); }
void BM_AlignEdges_Quadratic(benchmark::State& state) { run(state, velkin::tracing::detail::PairSearch::Quadratic); }

}  // namespace

BENCHMARK(BM_AlignEdges_Indexed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AlignEdges_Quadratic)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
