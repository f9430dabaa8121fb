// The contour engine on a 2000 x 2000 mask holding 200 blobs - discs,
// rounded-off boxes and five-pointed stars of assorted sizes on a jittered
// 20 x 10 grid - with the trace's default settings at scale 1. Traced once
// as one mask, and once blob by blob on their bounding boxes (as the trace
// calls the engine, once per region).
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>

#include "core/random.h"
#include "raster/image.h"
#include "tracing/contour/engine.h"

namespace {

using velkin::raster::Box;
using velkin::raster::Mask;

constexpr double PI = std::numbers::pi;

struct Scene {
    Mask mask;
    std::vector<Box> boxes;
};

// Tests a point, given relative to the star's centre, by casting a ray along x and flipping the
// answer at each edge crossed. The ten corners alternate between radius R and r at steps of 36
// degrees.
bool in_star(double x, double y, double R, double r, double turn) {
    double px[10], py[10];
    for (int i = 0; i < 10; ++i) {
        const double a = -PI / 2 + turn + i * PI / 5, rad = i % 2 ? r : R;
        px[i] = rad * std::cos(a);
        py[i] = rad * std::sin(a);
    }
    bool in = false;
    // The two comparisons differ only when the edge spans y, so horizontal edges are skipped and
    // the division never meets a zero. A corner shared by two edges is not counted twice.
    for (int i = 0, j = 9; i < 10; j = i++)
        if ((py[i] > y) != (py[j] > y) && x < (px[j] - px[i]) * (y - py[i]) / (py[j] - py[i]) + px[i]) in = !in;
    return in;
}

Scene make_scene() {
    Scene s{Mask(2000, 2000), {}};
    velkin::core::Rng rng(7);
    for (int gy = 0; gy < 10; ++gy)
        for (int gx = 0; gx < 20; ++gx) {
            const int kind = (gy * 20 + gx) % 3;
            const double size = 25.0 + 60.0 * rng.uniform();  // half-extent at most 85 of a 100 x 200 cell... kept inside
            const double half = std::min(size, 45.0);
            // The shift is limited to what the blob leaves free in its cell: with half = 45 the
            // centre moves at most 4 columns from the middle of the 100-column cell.
            const double cx = gx * 100 + 50 + (rng.uniform() - 0.5) * 2.0 * (49 - half);
            const double cy = gy * 200 + 100 + (rng.uniform() - 0.5) * 2.0 * (99 - half);
            const double turn = rng.uniform() * PI;
            const double hw = half, hh = half * (0.5 + rng.uniform());
            // The window leaves about a pixel around the blob's nominal extent and is clipped to
            // the mask. It bounds the painting and is also stored as the crop box for the per-blob
            // run.
            const int r0 = std::max(0, (int)(cy - half) - 1), r1 = std::min(2000, (int)(cy + half) + 2);
            const int c0 = std::max(0, (int)(cx - half) - 1), c1 = std::min(2000, (int)(cx + half) + 2);
            for (int r = r0; r < r1; ++r)
                for (int c = c0; c < c1; ++c) {
                    // Pixels are tested at their centres, hence the 0.5.
                    const double x = c + 0.5 - cx, y = r + 0.5 - cy;
                    bool in = false;
                    if (kind == 0) in = x * x + y * y <= half * half;
                    else if (kind == 1) in = std::fabs(x) <= hw && std::fabs(y) <= hh;
                    else in = in_star(x, y, half, half * 0.45, turn);
                    if (in) s.mask(r, c) = 1;
                }
            s.boxes.push_back(Box{r0, c0, r1, c1});
        }
    return s;
}

// Both benchmarks trace through this one call, so their timings differ only in how the mask is
// divided.
std::vector<velkin::Subpath> trace(const Mask& m) {
    return velkin::tracing::contour::trace_mask_contour(m, 0.5, 0.5, 90.0, 3.0, 60.0, 0.6, 1.5, 10.0, 1.5, 3.0,
                                                        2.5, 1.0, 800.0, 1.5, 0.0, 0.0, false);
}

void count(benchmark::State& state, const std::vector<velkin::Subpath>& out) {
    std::size_t segs = 0;
    for (const auto& sp : out) segs += sp.segs.size();
    state.counters["subpaths"] = (double)out.size();
    state.counters["segments"] = (double)segs;
}

void BM_TraceMaskContour_WholeMask(benchmark::State& state) {
    const Scene s = make_scene();
    std::vector<velkin::Subpath> out;
    for (auto _ : state) {
        out = trace(s.mask);
        benchmark::DoNotOptimize(out);
    }
    count(state, out);
}

void BM_TraceMaskContour_PerBlob(benchmark::State& state) {
    const Scene s = make_scene();
    std::vector<Mask> crops;
    // The crops are cut before the loop, so cropping is not part of the timing.
    for (const Box& b : s.boxes) crops.push_back(s.mask.crop(b));
    std::vector<velkin::Subpath> out;
    for (auto _ : state) {
        // Emptied each time so that the counters describe one full pass over the blobs, not the
        // sum of all iterations. The subpaths are joined as returned, without shifting them by
        // their box corner, because only their numbers are reported.
        out.clear();
        for (const Mask& m : crops) {
            auto one = trace(m);
            out.insert(out.end(), one.begin(), one.end());
        }
        benchmark::DoNotOptimize(out);
    }
    count(state, out);
}

}  // namespace

BENCHMARK(BM_TraceMaskContour_WholeMask)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TraceMaskContour_PerBlob)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
