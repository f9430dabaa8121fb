// Palette and label timings on a 2048 x 2048 picture of 12 flat inks with
// anti-aliased edges: build_palette, assign_labels (the colour lookup table
// mapped to the inks on every call), the edge mask and the anti-alias
// resolution, alone and in a row as the trace runs them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

#include "tracing/palette/labels.h"
#include "tracing/palette/palette.h"

namespace {

using namespace velkin::tracing;
using velkin::raster::ImageF;
using velkin::raster::Mask;

constexpr int SIDE = 2048;

// Whole numbers from the generator's raw output (its distributions are
// implementation-defined).
struct Rand {
    std::mt19937_64 g{20240611};
    int below(int n) { return (int)(g() % (std::uint64_t)n); }
};

// A white ground with 600 discs in 11 colours, painted over each other, each
// edge blended by its pixel coverage (1 px ramp) and rounded to whole numbers.
const ImageF& picture() {
    static const ImageF im = [] {
        const Rgb inks[12] = {{255, 255, 255}, {20, 20, 20},   {220, 40, 40},  {40, 90, 200},
                              {250, 200, 40},  {40, 160, 70},  {150, 60, 160}, {250, 140, 180},
                              {120, 80, 40},   {60, 200, 210}, {180, 180, 180}, {250, 120, 20}};
        ImageF out(SIDE, SIDE, 3);
        for (std::size_t i = 0; i < out.pixels(); ++i)
            for (int k = 0; k < 3; ++k) out[3 * i + k] = inks[0][k];
        Rand rnd;
        for (int n = 0; n < 600; ++n) {
            const double cy = rnd.below(SIDE), cx = rnd.below(SIDE), r = 6 + rnd.below(90);
            const Rgb& c = inks[1 + rnd.below(11)];
            const int y0 = std::max(0, (int)(cy - r - 1)), y1 = std::min(SIDE, (int)(cy + r + 2));
            const int x0 = std::max(0, (int)(cx - r - 1)), x1 = std::min(SIDE, (int)(cx + r + 2));
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x) {
                    const double d = std::hypot(y + 0.5 - cy, x + 0.5 - cx);
                    const double a = std::clamp(r + 0.5 - d, 0.0, 1.0);
                    if (a <= 0.0) continue;
                    for (int k = 0; k < 3; ++k)
                        out(y, x, k) = (float)std::nearbyint((1.0 - a) * out(y, x, k) + a * c[k]);
                }
        }
        return out;
    }();
    return im;
}

const Mask& valid() {
    static const Mask m(SIDE, SIDE, 1, 1);
    return m;
}

const InkPalette& palette() {
    static const InkPalette p = build_palette(picture(), valid(), 50, 25.0, 0, 0.45);
    return p;
}

// Runs first: the process's first assign_labels builds the lookup table.
void BM_FirstAssignLabelsBuildsTable(benchmark::State& state) {
    const InkPalette& p = palette();
    for (auto _ : state) benchmark::DoNotOptimize(assign_labels(picture(), p));
    state.counters["inks"] = (double)p.size();
}
BENCHMARK(BM_FirstAssignLabelsBuildsTable)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_BuildPalette(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(build_palette(picture(), valid(), 50, 25.0, 0, 0.45));
    state.counters["inks"] = (double)palette().size();
}
BENCHMARK(BM_BuildPalette)->Unit(benchmark::kMillisecond);

void BM_AssignLabels(benchmark::State& state) {
    const InkPalette& p = palette();
    for (auto _ : state) benchmark::DoNotOptimize(assign_labels(picture(), p));
}
BENCHMARK(BM_AssignLabels)->Unit(benchmark::kMillisecond);

void BM_EdgeMask(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(edge_mask(picture()));
}
BENCHMARK(BM_EdgeMask)->Unit(benchmark::kMillisecond);

void BM_ResolveAntialias(benchmark::State& state) {
    const InkPalette& p = palette();
    const LabelImage lbl = assign_labels(picture(), p);
    const Mask edges = edge_mask(picture());
    const int radius = (int)state.range(0);
    long long moved = 0;
    for (auto _ : state) {
        const LabelImage out = resolve_antialias(lbl, picture(), (int)p.size(), radius, &edges);
        moved = 0;
        for (std::size_t i = 0; i < out.size(); ++i) moved += out[i] != lbl[i];
        benchmark::DoNotOptimize(moved);
    }
    long long n_edges = 0;
    for (std::size_t i = 0; i < edges.size(); ++i) n_edges += edges[i];
    state.counters["edge_px"] = (double)n_edges;
    state.counters["moved"] = (double)moved;
}
BENCHMARK(BM_ResolveAntialias)->Arg(2)->Arg(16)->Unit(benchmark::kMillisecond);

// build_palette + assign_labels + edge_mask + resolve_antialias (radius 2).
void BM_PaletteLabelsAntialias(benchmark::State& state) {
    for (auto _ : state) {
        const InkPalette p = build_palette(picture(), valid(), 50, 25.0, 0, 0.45);
        const LabelImage lbl = assign_labels(picture(), p);
        const Mask edges = edge_mask(picture());
        benchmark::DoNotOptimize(resolve_antialias(lbl, picture(), (int)p.size(), 2, &edges));
    }
}
BENCHMARK(BM_PaletteLabelsAntialias)->Unit(benchmark::kMillisecond);

void BM_SmoothLabels(benchmark::State& state) {
    const InkPalette& p = palette();
    const LabelImage lbl = assign_labels(picture(), p);
    for (auto _ : state) benchmark::DoNotOptimize(smooth_labels(lbl, (int)p.size(), 1.0));
}
BENCHMARK(BM_SmoothLabels)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
