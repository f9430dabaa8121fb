// Raster layer timings on 4000 x 4000 pictures.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "raster/distance.h"
#include "raster/filters.h"
#include "raster/label.h"
#include "raster/morphology.h"

namespace {

using namespace velkin::raster;

// Times blurs, distance transforms, labelling and morphology on square pictures that are built
// once and shared. discs() and speckle() draw masks from a fixed seed, and picture() turns the
// discs into a two-level float image. Each benchmark fetches its input before the loop, so drawing
// is not timed, and hands the result's buffer to DoNotOptimize so that the compiler cannot drop
// the work.
constexpr int SIDE = 4000;

// Whole numbers from the generator's raw output (its distributions are
// implementation-defined).
struct Rand {
    std::mt19937_64 g{20240607};
    // The remainder lies in 0..n-1, so n must be positive: zero would divide by zero.
    int below(int n) { return (int)(g() % (std::uint64_t)n); }
};

// Random discs of radius 3..40 covering about half of the picture.
const Mask& discs() {
    static const Mask m = [] {
        Mask out(SIDE, SIDE);
        Rand rnd;
        for (int i = 0; i < 3000; ++i) {
            // below(38) gives 0..37, hence radii 3..40. The declarators are evaluated left to
            // right, which fixes the order of the draws and so the picture.
            const int cy = rnd.below(SIDE), cx = rnd.below(SIDE), r = 3 + rnd.below(38);
            // Clips the disc's box to the picture: cy = 10 with r = 40 scans rows 0 to 50.
            for (int y = std::max(0, cy - r); y < std::min(SIDE, cy + r + 1); ++y)
                for (int x = std::max(0, cx - r); x < std::min(SIDE, cx + r + 1); ++x)
                    if ((y - cy) * (y - cy) + (x - cx) * (x - cx) <= r * r) out(y, x) = 1;
        }
        return out;
    }();
    return m;
}

// Speckle: every pixel set with probability 1/2 (many small components).
const Mask& speckle() {
    static const Mask m = [] {
        Mask out(SIDE, SIDE);
        Rand rnd;
        // One draw serves 64 pixels, so 16,000,000 pixels take 250,000 draws; the inner bound
        // matters only for a size that 64 does not divide.
        for (std::size_t i = 0; i < out.size(); i += 64) {
            std::uint64_t bits = rnd.g();
            for (std::size_t k = 0; k < 64 && i + k < out.size(); ++k) out[i + k] = (bits >> k) & 1;
        }
        return out;
    }();
    return m;
}

const ImageF& picture() {
    static const ImageF im = [] {
        ImageF out(SIDE, SIDE);
        const Mask& m = discs();
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = m[i] ? 200.0f : 30.0f;
        return out;
    }();
    return im;
}

void BM_Gaussian(benchmark::State& state) {
    // The argument carries tenths, since benchmark arguments are whole numbers: 15 means sigma 1.5
    // and 80 means 8.0.
    const double sigma = (double)state.range(0) / 10.0;
    const ImageF& in = picture();
    ImageF out;
    for (auto _ : state) {
        gaussian_filter(in, out, sigma, BorderMode::Nearest);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Gaussian)->Arg(15)->Arg(80)->Unit(benchmark::kMillisecond);

void BM_GaussianConstantFromMask(benchmark::State& state) {
    const Mask& m = discs();
    ImageF out;
    for (auto _ : state) {
        gaussian_filter(m, out, 1.5, BorderMode::Constant);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_GaussianConstantFromMask)->Unit(benchmark::kMillisecond);

void BM_DistanceTransform(benchmark::State& state) {
    const Mask& m = discs();
    for (auto _ : state) {
        // The result lives for one iteration, so its release is part of the measured time.
        FeatureTransform ft = distance_transform_edt_indices(m);
        benchmark::DoNotOptimize(ft.distance.data());
    }
}
BENCHMARK(BM_DistanceTransform)->Unit(benchmark::kMillisecond);

void BM_DistanceOnly(benchmark::State& state) {
    const Mask& m = discs();
    for (auto _ : state) {
        ImageD d = distance_transform_edt(m);
        benchmark::DoNotOptimize(d.data());
    }
}
BENCHMARK(BM_DistanceOnly)->Unit(benchmark::kMillisecond);

void BM_Label8(benchmark::State& state) {
    const Mask& m = state.range(0) == 0 ? discs() : speckle();
    for (auto _ : state) {
        Labels l = label(m, Connectivity::Eight);
        benchmark::DoNotOptimize(l.labels.data());
    }
}
BENCHMARK(BM_Label8)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_MaxFilter(benchmark::State& state) {
    const ImageF& in = picture();
    for (auto _ : state) {
        ImageF out = maximum_filter(in, (int)state.range(0));
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_MaxFilter)->Arg(3)->Arg(17)->Unit(benchmark::kMillisecond);

void BM_Dilation(benchmark::State& state) {
    const Mask& m = discs();
    // Built before the loop and so not timed. Any argument other than 1 gives the same disc, so a
    // new Arg needs its own case here.
    const Mask se = state.range(0) == 1 ? structure_square3() : structure_disc(7, 49.0);
    for (auto _ : state) {
        Mask out = binary_dilation(m, se);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Dilation)->Arg(1)->Arg(7)->Unit(benchmark::kMillisecond);

void BM_FillHoles(benchmark::State& state) {
    const Mask& m = discs();
    for (auto _ : state) {
        Mask out = fill_holes(m);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_FillHoles)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
