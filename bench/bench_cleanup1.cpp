// The first group of label-image cleanup passes on a 4000 x 4000 label image
// with 40 inks: overlapping rectangles and discs, strokes one to three pixels
// wide, near-ink pairs split along strokes and flat patches, soft colour
// noise and 2 % salt pixels of random inks. Each pass is timed on the output
// of the passes before it, in the trace's order, with illustration-preset
// settings at the trace scale of a 4000-pixel picture (3.2).
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <vector>

#include "core/random.h"
#include "tracing/cleanup/flicker.h"
#include "tracing/cleanup/hairlines.h"
#include "tracing/cleanup/specks.h"
#include "tracing/cleanup/unify_lines.h"
#include "tracing/cleanup/wisps.h"
#include "tracing/constants.h"

namespace {

using velkin::raster::ImageF;
using velkin::tracing::Rgb;
using velkin::tracing::cleanup::LabelImage;
namespace cl = velkin::tracing::cleanup;

constexpr int SIZE = 4000;
constexpr int INKS = 40;
// The double literal keeps the division out of integers: 4000 / 1250.0 is 3.2, where 4000 / 1250
// would give 3.
constexpr double SCALE = SIZE / 1250.0;

struct Scene {
    LabelImage lbl;
    ImageF rgb;
};

// Labels are painted first, later shapes over earlier ones, and the colours are derived from the
// finished labels at the end, so both images describe the same picture. The fixed seed makes it
// repeatable, but adding or moving a single random draw changes everything painted after it.
Scene make_scene() {
    velkin::core::Rng rng(2024);
    auto uni = [&](double a, double b) { return a + (b - a) * rng.uniform(); };
    std::array<Rgb, INKS> ink{};
    ink[0] = Rgb{250, 250, 248};
    for (int k = 1; k < INKS; ++k) {
        // Inks 2, 6, 10 up to 38 are twins of 1, 5, 9 up to 37. The strokes and patches below rely
        // on this numbering to find an ink's partner.
        if (k % 4 == 2) {  // a near twin of the ink before it
            ink[k] = Rgb{ink[k - 1][0] + 4.0f, ink[k - 1][1] + 3.0f, ink[k - 1][2] - 3.0f};
            continue;
        }
        ink[k] = Rgb{(float)uni(10, 240), (float)uni(10, 240), (float)uni(10, 240)};
    }
    Scene s{LabelImage(SIZE, SIZE, 1, 0), ImageF(SIZE, SIZE, 3)};
    // The cast binds before the remainder, so the result lies in 1 to 39 and shapes never use the
    // ground ink 0.
    auto ink_of = [&]() { return 1 + (int)(rng.uniform() * (INKS - 1)) % (INKS - 1); };
    for (int i = 0; i < 600; ++i) {  // rectangles and discs
        const int k = ink_of();
        const int cy = (int)uni(0, SIZE), cx = (int)uni(0, SIZE), ry = (int)uni(20, 260), rx = (int)uni(20, 260);
        const bool disc = rng.uniform() < 0.5;
        for (int y = std::max(0, cy - ry); y < std::min(SIZE, cy + ry); ++y)
            for (int x = std::max(0, cx - rx); x < std::min(SIZE, cx + rx); ++x) {
                const double dy = (double)(y - cy) / ry, dx = (double)(x - cx) / rx;
                if (!disc || dy * dy + dx * dx <= 1.0) s.lbl(y, x) = k;
            }
    }
    for (int i = 0; i < 400; ++i) {  // strokes, some split between twin inks
        int k = ink_of();
        // Only the first ink of a pair gets a different twin here. A stroke that starts on the
        // second ink, or on an unpaired one, has twin equal to k.
        const int twin = k % 4 == 1 && k + 1 < INKS ? k + 1 : k;
        const double y0 = uni(0, SIZE), x0 = uni(0, SIZE), ang = uni(0, 6.283), len = uni(100, 900);
        const int width = 1 + (int)(rng.uniform() * 3);
        for (int t = 0; t < (int)len; ++t) {
            // At every 37th step the stroke may swap inks. Starting at k = 1 with twin 2 it goes
            // to 2 and then back to 1; starting at k = 2 with twin 2 it goes to 1 and then back to
            // 2. An unpaired ink such as 7 stays 7.
            if (t % 37 == 0 && rng.uniform() < 0.5) k = k == twin ? (k % 4 == 2 ? k - 1 : k) : twin;
            const int y = (int)(y0 + t * std::sin(ang)), x = (int)(x0 + t * std::cos(ang));
            for (int q = 0; q < width; ++q)
                if (y + q >= 0 && y + q < SIZE && x >= 0 && x < SIZE) s.lbl(y + q, x) = k;
        }
    }
    for (int i = 0; i < 300; ++i) {  // flat patches flickering between twins
        // The integer factor (40 - 2) / 4 is 9, so base is one of 1, 5, up to 33, and base + 1 is
        // its near twin.
        const int base = 1 + 4 * (int)(rng.uniform() * ((INKS - 2) / 4));
        // The 60-pixel margin keeps the 50-pixel patch inside the picture, which is why the loops
        // below need no bounds check.
        const int cy = (int)uni(0, SIZE - 60), cx = (int)uni(0, SIZE - 60);
        for (int y = cy; y < cy + 50; ++y)
            for (int x = cx; x < cx + 50; ++x) s.lbl(y, x) = ((x / 7 + y / 5) % 3 == 0) ? base + 1 : base;
    }
    for (int y = 0; y < SIZE; ++y)
        for (int x = 0; x < SIZE; ++x) {
            int k = s.lbl(y, x);
            // Salt replaces the label before the colour is computed, so the pixel really has the
            // stray ink's colour. Ink 0 can be drawn here too.
            if (rng.uniform() < 0.02) {
                k = (int)(rng.uniform() * INKS) % INKS;
                s.lbl(y, x) = k;
            }
            for (int c = 0; c < 3; ++c) s.rgb(y, x, c) = ink[k][c] + (float)uni(-6.0, 6.0);
        }
    return s;
}

const Scene& scene() {
    static const Scene s = make_scene();
    return s;
}

// The order is the running order, and the values also index the stored inputs and the names in
// BM_Pass. PASS_COUNT has to stay last.
enum Pass { SPECKS, UNIFY, WISPS, FLICKER, HAIRLINES, PASS_COUNT };

void run_pass(Pass p, LabelImage& lbl, const ImageF& rgb) {
    switch (p) {
        case SPECKS:
            cl::remove_specks(lbl, INKS, 25, &rgb, INKS, 6.0, 1.0, velkin::tracing::DETAIL_DE);
            break;
        case UNIFY:
            cl::unify_lines(lbl, rgb, INKS, 2.5 * SCALE, 10.0);
            break;
        case WISPS: {
            // With 85 the bracket is 3 + 20 * (1 - 84 / 99), about 6.03, so max_de is about 5.43.
            const double max_de = 0.9 * (3.0 + 20.0 * (1.0 - (85 - 1) / 99.0));
            const double blend_thick = std::max(2.0, std::min(2.5, velkin::tracing::WISP_BLEND) * SCALE / 1.5);
            // Lengths grow with SCALE and areas with its square: 2.5 becomes 8 and 150 becomes
            // 1536.
            cl::remove_wisps(lbl, rgb, INKS, 2.5 * SCALE, max_de, 150.0 * SCALE * SCALE, 3, 10.0, blend_thick);
            break;
        }
        case FLICKER:
            cl::merge_flicker(lbl, rgb, INKS, 2.5, velkin::tracing::FLICKER_BAND * SCALE);
            break;
        case HAIRLINES:
            cl::remove_hairlines(lbl, rgb, INKS, 2.0 * SCALE);
            break;
        default:
            break;
    }
}

// The label image each pass starts from.
const LabelImage& input_of(Pass p) {
    // Entry p holds the labels after the first p passes. All five entries are made on the first
    // call and the vector never grows afterwards, so the returned references stay valid.
    static std::vector<LabelImage> inputs;
    if (inputs.empty()) {
        inputs.push_back(scene().lbl);
        for (int q = 0; q + 1 < PASS_COUNT; ++q) {
            LabelImage next = inputs.back();
            run_pass((Pass)q, next, scene().rgb);
            inputs.push_back(std::move(next));
        }
    }
    return inputs[(std::size_t)p];
}

void BM_Pass(benchmark::State& state) {
    const Pass p = (Pass)state.range(0);
    // Fetched before the loop because the first call builds the scene and runs the earlier passes,
    // which must not be timed.
    const LabelImage& in = input_of(p);
    for (auto _ : state) {
        // The pass edits its labels in place, so each iteration needs a fresh copy, made while the
        // clock is stopped.
        state.PauseTiming();
        LabelImage lbl = in;
        state.ResumeTiming();
        run_pass(p, lbl, scene().rgb);
        benchmark::DoNotOptimize(lbl.data());
    }
    static const char* names[] = {"remove_specks", "unify_lines", "remove_wisps", "merge_flicker",
                                  "remove_hairlines"};
    state.SetLabel(names[p]);
    // One more untimed run supplies the count of pixels whose label differs from the input.
    LabelImage out = in;
    run_pass(p, out, scene().rgb);
    long long changed = 0;
    for (std::size_t i = 0; i < out.size(); ++i) changed += out[i] != in[i];
    state.counters["changed_px"] = (double)changed;
}

void BM_Chain(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        LabelImage lbl = scene().lbl;
        state.ResumeTiming();
        for (int q = 0; q < PASS_COUNT; ++q) run_pass((Pass)q, lbl, scene().rgb);
        benchmark::DoNotOptimize(lbl.data());
    }
}

}  // namespace

// DenseRange includes both ends, hence the - 1: the arguments are 0 to 4.
BENCHMARK(BM_Pass)->DenseRange(0, PASS_COUNT - 1)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Chain)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
