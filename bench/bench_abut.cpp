// Shared-border tracing timings: a picture with many small loops (the loop
// search must not rescan the whole picture after each one) and a mosaic
// whose borders meet at many junctions.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "tracing/abut/abut.h"
#include "tracing/abut/cracks.h"

namespace {

using namespace velkin::tracing::abut;

// Whole numbers from the generator's raw output.
struct Rand {
    std::mt19937_64 g{20261221};
    int below(int n) { return (int)(g() % (std::uint64_t)n); }
};

// 2000 x 2000, region 0 with 10000 small discs of ids 1..4 (radius 2..6)
// on a grid: every disc border is one closed loop.
const RegionIdMap& small_loops() {
    static const RegionIdMap m = [] {
        const int side = 2000, step = 20;
        RegionIdMap out(side, side, 1, 0);
        Rand rnd;
        for (int cy = step / 2; cy < side; cy += step)
            for (int cx = step / 2; cx < side; cx += step) {
                const int r = 2 + rnd.below(5);
                const std::int64_t id = 1 + rnd.below(4);
                for (int y = cy - r; y <= cy + r; ++y)
                    for (int x = cx - r; x <= cx + r; ++x)
                        if ((y - cy) * (y - cy) + (x - cx) * (x - cx) <= r * r) out(y, x) = id;
            }
        return out;
    }();
    return m;
}

// 1000 x 1000 mosaic of 25 x 25 tiles with one of 6 ids each: open chains
// between junctions everywhere.
const RegionIdMap& mosaic() {
    static const RegionIdMap m = [] {
        const int side = 1000, tile = 25;
        RegionIdMap out(side, side);
        Rand rnd;
        const int n = side / tile;
        std::vector<std::int64_t> ids(n * n);
        for (auto& v : ids) v = rnd.below(6);
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) out(y, x) = ids[(y / tile) * n + x / tile];
        return out;
    }();
    return m;
}

void BM_CrackChainsSmallLoops(benchmark::State& st) {
    const RegionIdMap& m = small_loops();
    for (auto _ : st) benchmark::DoNotOptimize(crack_chains(m));
}
BENCHMARK(BM_CrackChainsSmallLoops)->Unit(benchmark::kMillisecond);

void BM_AbutRegionsSmallLoops(benchmark::State& st) {
    const RegionIdMap& m = small_loops();
    for (auto _ : st) benchmark::DoNotOptimize(abut_regions(m, AbutParams{}, 1.0));
}
BENCHMARK(BM_AbutRegionsSmallLoops)->Unit(benchmark::kMillisecond);

void BM_CrackChainsMosaic(benchmark::State& st) {
    const RegionIdMap& m = mosaic();
    for (auto _ : st) benchmark::DoNotOptimize(crack_chains(m));
}
BENCHMARK(BM_CrackChainsMosaic)->Unit(benchmark::kMillisecond);

void BM_AbutRegionsMosaic(benchmark::State& st) {
    const RegionIdMap& m = mosaic();
    for (auto _ : st) benchmark::DoNotOptimize(abut_regions(m, AbutParams{}, 1.0));
}
BENCHMARK(BM_AbutRegionsMosaic)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
