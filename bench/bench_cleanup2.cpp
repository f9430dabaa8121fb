// Timings of the second group of label-image cleanup passes on a 4000 x 4000
// shaded illustration whose gradients are quantised to 30 inks, with the
// arguments the illustration preset gives at that size (trace scale 3.2).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tracing/cleanup/blend_bands.h"
#include "tracing/cleanup/even_outlines.h"
#include "tracing/cleanup/near_inks.h"
#include "tracing/cleanup/shading.h"
#include "tracing/cleanup/soft_borders.h"
#include "tracing/constants.h"
#include "tracing/palette/lab_image.h"
#include "tracing/palette/labels.h"

namespace {

using namespace velkin::tracing;
using velkin::raster::ImageF;

constexpr int SIDE = 4000;
constexpr double SCALE = SIDE / 1250.0;
constexpr int COLORS = 30;

// Clamping t lets callers pass positions outside the ramp and get the plain end colour, which the
// ground below depends on.
Rgb mix(const Rgb& a, const Rgb& b, float t) {
    t = std::clamp(t, 0.0f, 1.0f);
    return Rgb{a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t};
}

// The picture is painted with the continuous ramp; shades only says how many evenly spaced inks
// the palette takes from it. It must be at least 2, as the spacing divides by shades - 1.
struct Gradient {
    Rgb from, to;
    int shades;
};

// Sky, ground with a blend band, a large shaded ball, a green leaf, small
// purple balls, dark outlines and dots; a little deterministic noise on top.
struct Scene {
    ImageF rgb{SIDE, SIDE, 3};
    LabelImage lbl;
    int n_ink = 0;
};

// Built once, on first use, in a fixed order: background, shapes painted over each other, noise,
// palette, and then the labels, which are assigned from the noisy picture.
const Scene& scene() {
    static const Scene s = [] {
        Scene sc;
        const Gradient sky{{170, 200, 250}, {250, 248, 240}, 5};
        const Gradient ball{{255, 205, 130}, {140, 60, 20}, 10};
        const Gradient leaf{{50, 140, 60}, {190, 235, 130}, 5};
        // Dark and light ground meeting in a blend 8 rows deep, with an ink
        // of its own for the blend's middle.
        const Gradient ground{{60, 90, 50}, {170, 200, 120}, 3};
        // The ramp starts at BLEND, not at GROUND. Rows 3600 to 3800 clamp to the dark colour, row
        // 3804 gives t = 0.5, the middle of the three shades, and from row 3808 on the ground is
        // the light colour.
        constexpr int GROUND = 3600, BLEND = 3800;
        const Gradient plum{{230, 180, 240}, {90, 30, 110}, 5};
        const Rgb outline{30, 25, 22};
        const Rgb dot{245, 245, 245};
        auto put = [&](int y, int x, const Rgb& c) {
            for (int k = 0; k < 3; ++k) sc.rgb(y, x, k) = c[(std::size_t)k];
        };
        for (int y = 0; y < SIDE; ++y)
            for (int x = 0; x < SIDE; ++x) {
                if (y < GROUND) put(y, x, mix(sky.from, sky.to, (float)y / GROUND));
                else put(y, x, mix(ground.from, ground.to, (float)(y - BLEND) / 8.0f));
            }
        // Paints an ellipse and its outline. The colour callback gets offsets divided by the
        // radii, so it sees -1 to 1 across the shape whatever its size.
        auto disc = [&](double cy, double cx, double ry, double rx, double line, auto colour) {
            const int y0 = std::max(0, (int)(cy - ry - line)), y1 = std::min(SIDE, (int)(cy + ry + line) + 1);
            const int x0 = std::max(0, (int)(cx - rx - line)), x1 = std::min(SIDE, (int)(cx + rx + line) + 1);
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x) {
                    const double dy = (y - cy) / ry, dx = (x - cx) / rx;
                    const double d = std::sqrt(dy * dy + dx * dx);
                    const double edge = line / std::min(rx, ry);
                    if (d <= 1.0) put(y, x, colour(dy, dx, d));
                    else if (d <= 1.0 + edge) put(y, x, outline);
                }
        };
        disc(2100, 1700, 1250, 1250, 12, [&](double dy, double dx, double) {
            // This moves the gradient's centre up and to the left, like a highlight. The farthest
            // point of the rim is about 1 + 0.60 away from it, so dividing by 1.6 brings the ramp
            // to its dark end just there.
            const double hy = dy + 0.45, hx = dx + 0.4;
            return mix(ball.from, ball.to, (float)(std::sqrt(hy * hy + hx * hx) / 1.6));
        });
        disc(900, 3000, 550, 850, 10, [&](double, double dx, double) {
            return mix(leaf.from, leaf.to, (float)((dx + 1.0) / 2.0));
        });
        for (int i = 0; i < 24; ++i) {
            const double cy = 3200 + 500 * std::sin(i * 1.7), cx = 400 + 150 * i;
            const double r = 60 + 25 * (i % 5);
            disc(cy, cx, r, r, 6, [&](double dy, double dx, double) {
                const double hy = dy + 0.5, hx = dx + 0.5;
                return mix(plum.from, plum.to, (float)(std::sqrt(hy * hy + hx * hx) / 1.8));
            });
        }
        for (int i = 0; i < 40; ++i) {
            // The dots form five columns of eight, 333 rows and 451 columns apart: i = 9 lands at
            // row 1833, column 1351.
            const double cy = 1500 + 37 * (i % 8) * 9, cx = 900 + 41 * (i / 8) * 11;
            disc(cy, cx, 9, 9, 0, [&](double, double, double) { return dot; });
        }
        // A xorshift generator with its own state, so the noise is the same on every run. The
        // state must not start at zero, since the shifts would then keep it at zero.
        std::uint64_t h = 0x9E3779B97F4A7C15ull;
        for (std::size_t i = 0; i < sc.rgb.size(); ++i) {
            h ^= h >> 12;
            h ^= h << 25;
            h ^= h >> 27;
            // The top 24 bits divided by 2^24 give a value from 0 to just under 1, which becomes
            // noise from -1.5 to just under 1.5.
            const float noise = (float)((h * 0x2545F4914F6CDD1Dull) >> 40) / (float)(1u << 24) * 3.0f - 1.5f;
            sc.rgb[i] = std::clamp(sc.rgb[i] + noise, 0.0f, 255.0f);
        }

        std::vector<Lab> palette;
        // Five, ten, five, five and three shades plus outline and dot make the 30 inks. Both ends
        // of each ramp are included: five shades sit at t = 0, 0.25, 0.5, 0.75 and 1.
        for (const Gradient* g : {&sky, &ball, &leaf, &plum, &ground})
            for (int k = 0; k < g->shades; ++k)
                palette.push_back(srgb_to_lab(mix(g->from, g->to, (float)k / (float)(g->shades - 1))));
        palette.push_back(srgb_to_lab(outline));
        palette.push_back(srgb_to_lab(dot));
        sc.n_ink = (int)palette.size();
        sc.lbl = assign_labels(sc.rgb, palette);
        return sc;
    }();
    return s;
}

// Times one pass on a fresh copy of the labels per iteration. The counter adds up the iterations
// in which the pass returned true, so it is not a number of pixels.
template <class Pass>
void run(benchmark::State& state, Pass pass) {
    const Scene& sc = scene();
    // COLORS also feeds the limit in BM_smooth_shading, so a scene whose palette has another size
    // is reported as an error and the loop does not run.
    if (sc.n_ink != COLORS) state.SkipWithError("palette is not 30 inks");
    long long changed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        LabelImage lbl = sc.lbl;
        state.ResumeTiming();
        changed += pass(lbl, sc) ? 1 : 0;
        benchmark::DoNotOptimize(lbl.data());
    }
    state.counters["changed"] = (double)changed;
}

void BM_merge_near_inks(benchmark::State& state) {
    run(state, [](LabelImage& l, const Scene& sc) { return cleanup::merge_near_inks(l, sc.rgb, sc.n_ink, 3.0); });
}
void BM_split_blend_bands(benchmark::State& state) {
    run(state, [](LabelImage& l, const Scene& sc) {
        return cleanup::split_blend_bands(l, sc.rgb, sc.n_ink, 4.0 * SCALE);
    });
}
void BM_merge_soft_borders(benchmark::State& state) {
    run(state, [](LabelImage& l, const Scene& sc) {
        return cleanup::merge_soft_borders(l, sc.rgb, sc.n_ink, SOFT_MERGE_WINDOW * SCALE, 0.5, SOFT_MERGE_DE,
                                           SOFT_MERGE_BORDER * SCALE);
    });
}
void BM_smooth_shading(benchmark::State& state) {
    run(state, [](LabelImage& l, const Scene& sc) {
        // For 30 inks this is 3 + 20 * (1 - 29 / 99), about 17.1. The limit shrinks as the palette
        // grows and reaches 3 at 100 inks.
        const double max_de = 3.0 + 20.0 * (1.0 - (COLORS - 1) / 99.0);
        return cleanup::smooth_shading(l, sc.rgb, sc.n_ink, 3.5 * SCALE, max_de, 18.0, FLAT_RADIUS * SCALE);
    });
}
void BM_even_outlines(benchmark::State& state) {
    run(state, [](LabelImage& l, const Scene& sc) {
        return cleanup::even_outlines(l, sc.rgb, sc.n_ink, 5.0 * SCALE, EVEN_WINDOW * SCALE, EVEN_BORDER * SCALE);
    });
}

}  // namespace

// The fixed iteration counts also cap the "changed" counter, here at 3.
BENCHMARK(BM_merge_near_inks)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_split_blend_bands)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_merge_soft_borders)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_smooth_shading)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_even_outlines)->Unit(benchmark::kMillisecond)->Iterations(2);

BENCHMARK_MAIN();
