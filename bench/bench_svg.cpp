// Writing and reading back a large drawing: 2,000 shapes of 50 cubics each
// (closed wobbly rings on a 2048-unit artboard).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "writers/svgread.h"
#include "writers/svgwriter.h"

namespace {

using namespace velkin;

// Times writing shapes as SVG text, counting their anchors and reading the text back. make_shapes
// draws closed rings from a fixed-seed generator, so every run sees the same drawing, and shapes()
// builds it once for all three benchmarks. The item counts are written out as 2000 * 50 and must
// change together with the arguments in shapes().
std::vector<SvgShape> make_shapes(int n_shapes, int n_cubics) {
    std::vector<SvgShape> shapes;
    shapes.reserve(n_shapes);
    std::uint64_t state = 12345;
    auto next01 = [&state] {
        // Unsigned overflow wraps, which gives the generator its modulus of 2^64. The top 53 bits
        // then fit a double exactly, so the result lies in [0, 1).
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(state >> 11) * 0x1p-53;
    };
    static const char* const fills[] = {"#1A1A1A", "#FF8000", "#3366CC", "#E6E6E6", "#00AA55", "#AA0033"};
    for (int s = 0; s < n_shapes; ++s) {
        const double cx = 100 + next01() * 1848, cy = 100 + next01() * 1848, r = 10 + next01() * 90;
        // t counts turns, so 0 and 1 are the same place; sin(5a) completes five whole waves per
        // turn, which lets the outline close.
        auto at = [&](double t, double wobble) {
            const double a = 2 * std::numbers::pi * t;
            const double rr = r * (1 + 0.15 * std::sin(5 * a) + wobble);
            return Point{cx + rr * std::cos(a), cy + rr * std::sin(a)};
        };
        Subpath sp{at(0, 0), {}};
        for (int k = 1; k <= n_cubics; ++k) {
            const double t0 = (k - 1.0) / n_cubics, t1 = static_cast<double>(k) / n_cubics;
            const double w = 0.02 * (next01() - 0.5);
            // The last cubic ends at 0 rather than 1 because rounding in sin and cos could leave
            // the two points slightly apart. End points take no wobble, so neighbouring cubics
            // meet.
            sp.segs.push_back(Segment::cubic(at(t0 + (t1 - t0) / 3, w), at(t0 + 2 * (t1 - t0) / 3, -w),
                                             at(k == n_cubics ? 0 : t1, 0)));
        }
        shapes.push_back(SvgShape{fills[s % 6], {std::move(sp)}});
    }
    return shapes;
}

const std::vector<SvgShape>& shapes() {
    static const std::vector<SvgShape> s = make_shapes(2000, 50);
    return s;
}

void BM_build_svg(benchmark::State& state) {
    const auto& s = shapes();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string doc = writers::build_svg(s, 2048, 2048);
        bytes = doc.size();
        benchmark::DoNotOptimize(doc);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetItemsProcessed(state.iterations() * 2000 * 50);
}
BENCHMARK(BM_build_svg)->Unit(benchmark::kMillisecond);

void BM_count_anchors(benchmark::State& state) {
    const auto& s = shapes();
    for (auto _ : state) {
        std::int64_t n = 0;
        for (const SvgShape& shape : s) n += writers::count_anchors(shape.subpaths);
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * 2000 * 50);
}
BENCHMARK(BM_count_anchors)->Unit(benchmark::kMillisecond);

void BM_read_svg(benchmark::State& state) {
    // Written before the loop, so only the reading is timed.
    const std::string doc = writers::build_svg(shapes(), 2048, 2048);
    for (auto _ : state) {
        writers::SvgDocument d = writers::read_svg(doc);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(doc.size()));
}
BENCHMARK(BM_read_svg)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
