#include "tracing/tracer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/interrupt.h"
#include "core/random.h"
#include "raster/image.h"
#include "tracing/constants.h"
#include "tracing/geometry/potrace_bridge.h"
#include "tracing/palette/lab_image.h"
#include "tracing/palette/palette.h"
#include "tracing/repair.h"

using namespace velkin;
using namespace velkin::tracing;
using velkin::raster::ImageF;
using velkin::raster::Mask;

namespace {

using Colour = std::array<float, 3>;

// A picture drawn in code: every pixel takes the colour of the last shape
// whose test holds at its centre (4 x 4 samples per pixel, averaged, so
// edges are anti-aliased like a rendered drawing).
struct Painter {
    int h, w;
    Colour paper;
    std::vector<std::pair<std::function<bool(double, double)>, Colour>> shapes;

    ImageF picture() const {
        ImageF out(h, w, 4, 255.0f);
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) {
                double acc[3] = {0, 0, 0};
                for (int sy = 0; sy < 4; ++sy)
                    for (int sx = 0; sx < 4; ++sx) {
                        const double x = c + (sx + 0.5) / 4.0, y = r + (sy + 0.5) / 4.0;
                        Colour px = paper;
                        for (const auto& [inside, colour] : shapes)
                            if (inside(x, y)) px = colour;
                        for (int k = 0; k < 3; ++k) acc[k] += px[(std::size_t)k];
                    }
                for (int k = 0; k < 3; ++k) out(r, c, k) = (float)std::nearbyint(acc[k] / 16.0);
            }
        return out;
    }
};

std::function<bool(double, double)> disc(double cx, double cy, double rad) {
    return [=](double x, double y) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= rad * rad; };
}
std::function<bool(double, double)> box(double x0, double y0, double x1, double y1) {
    return [=](double x, double y) { return x >= x0 && x < x1 && y >= y0 && y < y1; };
}
std::function<bool(double, double)> ring(double cx, double cy, double r_in, double r_out) {
    return [=](double x, double y) {
        const double d = (x - cx) * (x - cx) + (y - cy) * (y - cy);
        return d <= r_out * r_out && d > r_in * r_in;
    };
}

const Colour WHITE = {255, 255, 255}, RED = {230, 20, 30}, BLUE = {20, 60, 200}, GREEN = {30, 170, 60},
             BLACK = {0, 0, 0};

// The drawing painted back at the picture's size (the artboard must be
// the picture's size), shapes in order over a magenta canvas, so a pixel
// no shape covers shows up as a miss.
ImageF render(const TraceResult& res, int h, int w) {
    ImageF out(h, w, 3);
    for (int i = 0; i < h * w; ++i) {
        out[3 * (std::size_t)i] = 255;
        out[3 * (std::size_t)i + 1] = 0;
        out[3 * (std::size_t)i + 2] = 255;
    }
    for (const SvgShape& s : res.shapes) {
        const Mask m = drawn(s.subpaths, {h, w});
        const float rgb[3] = {(float)std::stoi(s.fill.substr(1, 2), nullptr, 16),
                              (float)std::stoi(s.fill.substr(3, 2), nullptr, 16),
                              (float)std::stoi(s.fill.substr(5, 2), nullptr, 16)};
        for (std::size_t p = 0; p < m.size(); ++p)
            if (m[p])
                for (int k = 0; k < 3; ++k) out[3 * p + (std::size_t)k] = rgb[k];
    }
    return out;
}

// How the drawing paints the picture back: the share of the picture's flat
// pixels (those carrying exactly one of `flat` colours) painted farther than
// 4 from their colour, and the count of pixels no shape covers at all.
struct Fidelity {
    double flat_miss = 0.0;
    long long uncovered = 0;
};
Fidelity fidelity(const TraceResult& res, const ImageF& pic, const std::vector<Colour>& flat) {
    const ImageF back = render(res, pic.height(), pic.width());
    Fidelity f;
    long long n_flat = 0, bad = 0;
    for (std::size_t p = 0; p < pic.pixels(); ++p) {
        const Colour in = {pic[4 * p], pic[4 * p + 1], pic[4 * p + 2]};
        const Colour out = {back[3 * p], back[3 * p + 1], back[3 * p + 2]};
        if (out == Colour{255, 0, 255}) ++f.uncovered;
        if (pic[4 * p + 3] < 255.0f || std::find(flat.begin(), flat.end(), in) == flat.end()) continue;
        ++n_flat;
        if (delta_e(srgb_to_lab(in), srgb_to_lab(out)) > 4.0) ++bad;
    }
    f.flat_miss = n_flat ? (double)bad / (double)n_flat : 1.0;
    return f;
}

// Whether a fill text lies within 2 per channel of a colour.
bool near_fill(const std::string& fill, const Colour& c) {
    for (int k = 0; k < 3; ++k)
        if (std::abs(std::stoi(fill.substr(1 + 2 * (std::size_t)k, 2), nullptr, 16) - (int)c[(std::size_t)k]) > 2)
            return false;
    return true;
}

// The icon preset with the artboard at the picture's own size.
TraceOptions icon_at_size(int longer) {
    TraceOptions opt = TraceOptions::for_preset("icon");
    opt.size = longer;
    return opt;
}

std::string hex(const Colour& c) { return fill_text({(double)c[0], (double)c[1], (double)c[2]}); }

}  // namespace

// ---- the pictures drawn in code, traced end to end --------------------------

TEST(TraceImage, RedDiscOnWhite) {
    const Painter p{96, 96, WHITE, {{disc(48, 48, 30), RED}}};
    const ImageF pic = p.picture();
    TraceOptions opt = icon_at_size(96);
    const TraceResult res = trace_image(pic, opt);
    ASSERT_EQ(res.paths, 2);
    EXPECT_EQ(res.shapes[0].fill, "#FFFFFF");  // the paper lies underneath
    EXPECT_EQ(res.shapes[1].fill, hex(RED));
    EXPECT_EQ(res.colors, 2);
    EXPECT_DOUBLE_EQ(res.width, 96.0);
    EXPECT_DOUBLE_EQ(res.height, 96.0);
    const Fidelity f = fidelity(res, pic, {WHITE, RED});
    EXPECT_LT(f.flat_miss, 0.002);
    EXPECT_EQ(f.uncovered, 0);
    EXPECT_NE(res.svg.find("<path"), std::string::npos);
}

TEST(TraceImage, OverlappingRectanglesStackLargestFirst) {
    const Painter p{100, 120, WHITE, {{box(10, 10, 80, 70), BLUE}, {box(50, 40, 110, 90), GREEN}}};
    const ImageF pic = p.picture();
    TraceOptions opt = icon_at_size(120);
    opt.colors = 30;
    const TraceResult res = trace_image(pic, opt);
    ASSERT_EQ(res.paths, 3);
    // The paper (the whole picture, holes filled) lies lowest, then blue's
    // visible part (70 x 60 - 30 x 30 = 3300 pixels), then green (60 x 50).
    EXPECT_EQ(res.shapes[0].fill, "#FFFFFF");
    EXPECT_TRUE(near_fill(res.shapes[1].fill, BLUE)) << res.shapes[1].fill;
    EXPECT_TRUE(near_fill(res.shapes[2].fill, GREEN)) << res.shapes[2].fill;
    const Fidelity f = fidelity(res, pic, {WHITE, BLUE, GREEN});
    EXPECT_LT(f.flat_miss, 0.002);
    EXPECT_EQ(f.uncovered, 0);
}

TEST(TraceImage, RingKeepsItsHole) {
    const Painter p{100, 100, WHITE, {{ring(50, 50, 18, 36), BLACK}}};
    ImageF pic = p.picture();
    TraceOptions opt = icon_at_size(100);
    TraceResult res = trace_image(pic, opt);
    // On paper the ring's shape is filled and the white middle is drawn on top.
    ASSERT_EQ(res.paths, 3);
    EXPECT_EQ(res.shapes[1].fill, "#000000");
    EXPECT_EQ(res.shapes[2].fill, "#FFFFFF");
    Fidelity f = fidelity(res, pic, {WHITE, BLACK});
    EXPECT_LT(f.flat_miss, 0.002);
    EXPECT_EQ(f.uncovered, 0);

    // On a transparent background the ring itself carries the hole.
    for (std::size_t i = 0; i < pic.pixels(); ++i) {
        const float grey = pic[4 * i];
        pic[4 * i] = pic[4 * i + 1] = pic[4 * i + 2] = 0.0f;
        pic[4 * i + 3] = 255.0f - grey;
    }
    opt = icon_at_size(100);
    opt.background = "transparent";
    res = trace_image(pic, opt);
    ASSERT_EQ(res.paths, 1);
    EXPECT_EQ(res.shapes[0].subpaths.size(), 2u);  // outer outline and hole
    const Mask ring_px = drawn(res.shapes[0].subpaths, {100, 100});
    EXPECT_EQ(ring_px(50, 50), 0);
    EXPECT_EQ(ring_px(50, 23), 1);
    EXPECT_EQ(ring_px(50, 5), 0);
}

TEST(TraceImage, BlackAndWhiteGlyph) {
    // A "P": a stem and a bowl with a counter.
    auto bowl = ring(52, 38, 10, 22);
    auto glyph = [bowl](double x, double y) {
        return (x >= 22 && x < 36 && y >= 14 && y < 92) || (bowl(x, y) && x >= 30) ||
               (x >= 30 && x < 52 && ((y >= 16 && y < 28) || (y >= 48 && y < 60)));
    };
    const Painter p{104, 96, WHITE, {{glyph, BLACK}}};
    const ImageF pic = p.picture();
    TraceOptions opt = icon_at_size(104);
    const TraceResult res = trace_image(pic, opt);
    ASSERT_EQ(res.paths, 3);  // paper, the glyph, its counter on top
    EXPECT_EQ(res.shapes[0].fill, "#FFFFFF");
    EXPECT_EQ(res.shapes[1].fill, "#000000");
    EXPECT_EQ(res.shapes[2].fill, "#FFFFFF");
    const Fidelity f = fidelity(res, pic, {WHITE, BLACK});
    EXPECT_LT(f.flat_miss, 0.002);
    EXPECT_EQ(f.uncovered, 0);
}

TEST(TraceImage, DarkerShadeOfAFillKeepsItsInkCleanOrNoisy) {
    // A fill with a band of a near colour at 90:10 area. At `colors` 1 the
    // two merge into one ink (merge distance 23). An orange and its darker
    // shade 10.8 apart: the merged mean lies only 9.7 from the band, inside
    // the fill-ink gate. White paper and a light-grey area 9.1 apart: even
    // the band's distance to the paper lies inside the gate. Both bands must
    // still get their ink back, on the clean picture and on a copy with +-1
    // noise per channel alike (the noise spreads the band over neighbouring
    // histogram bins, which must not decide the outcome).
    struct Pair {
        const char* name;
        Colour fill, band;
        double apart;
    };
    const Pair pairs[] = {
        {"orange and its darker shade", {232, 160, 40}, {200, 136, 24}, 10.8},
        {"white paper and light grey", {255, 255, 255}, {225, 232, 237}, 9.1},
    };
    for (const Pair& pair : pairs) {
        const Colour fill = pair.fill, band = pair.band;
        ASSERT_NEAR(delta_e(srgb_to_lab(fill), srgb_to_lab(band)), pair.apart, 0.05) << pair.name;
        const Painter p{160, 160, fill, {{box(64, 16, 84, 144), band}}};  // 20 x 128: 10 %
        const ImageF clean = p.picture();
        ImageF noisy = clean;
        core::Rng rng(7);
        for (std::size_t i = 0; i < noisy.pixels(); ++i)
            for (int k = 0; k < 3; ++k)
                noisy[4 * i + (std::size_t)k] =
                    std::min(255.0f, noisy[4 * i + (std::size_t)k] + (float)(rng.next_u64() % 3) - 1.0f);

        const TraceOptions preset = icon_at_size(160);
        struct Case {
            const char* name;
            const ImageF* pic;
        };
        for (const Case& c : {Case{"clean", &clean}, Case{"noisy", &noisy}}) {
            SCOPED_TRACE(std::string(pair.name) + ", " + c.name);
            // The palette as the preset builds it for the picture at its own size.
            ImageF rgb(160, 160, 3);
            for (std::size_t i = 0; i < rgb.pixels(); ++i)
                for (int k = 0; k < 3; ++k) rgb[3 * i + (std::size_t)k] = (*c.pic)[4 * i + (std::size_t)k];
            const InkPalette pal = build_palette(rgb, Mask(160, 160, 1, 1), preset.colors,
                                                 (double)std::max<std::int64_t>(preset.noise, 4), 0, preset.fills,
                                                 preset.fine_palette);
            EXPECT_EQ(pal.size(), 2u);
            for (const Colour& want : {fill, band}) {
                double nearest = 1e9;
                for (const Lab& ink : pal) nearest = std::min(nearest, delta_e(ink, srgb_to_lab(want)));
                EXPECT_LT(nearest, 1.2) << want[0] << "," << want[1] << "," << want[2];
            }

            // The whole trace: two inks, and the band drawn in its own colour.
            TraceOptions opt = preset;
            const TraceResult res = trace_image(*c.pic, opt);
            EXPECT_EQ(res.palette_size, 2);
            EXPECT_EQ(res.paths, 2);
            if (res.paths != 2) continue;
            EXPECT_TRUE(near_fill(res.shapes[0].fill, fill)) << res.shapes[0].fill;
            EXPECT_TRUE(near_fill(res.shapes[1].fill, band)) << res.shapes[1].fill;
            EXPECT_LT(fidelity(res, clean, {fill, band}).flat_miss, 0.01);
        }
    }
}

TEST(TraceImage, NarrowBandKeepsItsInkThroughBlurAndNoise) {
    // A light-grey band 5 or 6 pixels high on white paper below an orange
    // fill, 800 pixels wide, so that the palette samples every pixel. The
    // 5 x 5 flat window leaves such a band hardly a flat pixel, and a soft
    // copy (a 1-2-1 blur, then +-4 noise per channel, as a picture from a
    // generator or a JPEG arrives) spreads its colour over several histogram
    // bins: the band must still come back in its own colour.
    const Colour orange = {232, 160, 40}, grey = {204, 214, 221};
    const Lab grey_lab = srgb_to_lab(grey);
    for (const int band : {5, 6}) {
        const Painter p{200, 800, WHITE, {{box(100, 20, 700, 120), orange}, {box(100, 150, 700, 150 + band), grey}}};
        const ImageF clean = p.picture();
        ImageF soft = clean;
        auto at = [](const ImageF& img, int r, int c, int k) {
            return img(std::clamp(r, 0, img.height() - 1), std::clamp(c, 0, img.width() - 1), k);
        };
        ImageF across = clean;
        for (int r = 0; r < clean.height(); ++r)
            for (int c = 0; c < clean.width(); ++c)
                for (int k = 0; k < 3; ++k)
                    across(r, c, k) = (at(clean, r, c - 1, k) + 2.0f * at(clean, r, c, k) + at(clean, r, c + 1, k)) / 4.0f;
        core::Rng rng(11);
        for (int r = 0; r < clean.height(); ++r)
            for (int c = 0; c < clean.width(); ++c)
                for (int k = 0; k < 3; ++k) {
                    const float v = (at(across, r - 1, c, k) + 2.0f * at(across, r, c, k) + at(across, r + 1, c, k)) / 4.0f +
                                    (float)(rng.next_u64() % 9) - 4.0f;
                    soft(r, c, k) = std::clamp(std::nearbyint(v), 0.0f, 255.0f);
                }
        struct Case {
            const char* name;
            const ImageF* pic;
        };
        for (const Case& c : {Case{"clean", &clean}, Case{"soft", &soft}}) {
            SCOPED_TRACE(std::string(c.name) + ", band " + std::to_string(band));
            TraceOptions opt = icon_at_size(800);
            const TraceResult res = trace_image(*c.pic, opt);
            const ImageF back = render(res, 200, 800);
            // The band's inner rows, away from its ends.
            long long inner = 0, kept = 0;
            for (int r = 151; r < 149 + band; ++r)
                for (int q = 110; q < 690; ++q) {
                    ++inner;
                    const Colour got = {back(r, q, 0), back(r, q, 1), back(r, q, 2)};
                    if (delta_e(srgb_to_lab(got), grey_lab) < 4.0) ++kept;
                }
            EXPECT_GT((double)kept, 0.95 * (double)inner) << kept << " of " << inner;
        }
    }
}

// ---- pipeline values ---------------------------------------------------------

TEST(TracePipeline, EnlargementFactorAndScale) {
    struct Case {
        std::int64_t h, w;
        bool upscale;
        int factor;
        double scale;
    };
    // Beyond 4:1 the longer side counts as four times the shorter one, and
    // the scale is at most an eighth of the shorter side (at least 1): the
    // strips 2000 x 10, 1999 x 10 (enlarged to 3998 x 20) and 3000 x 200
    // once took 1.6, 3.1984 and 2.4, widths beyond their height, and a
    // single pixel (8 x 8 enlarged) took 8.
    const std::vector<Case> cases = {
        {100, 100, true, 8, 8.0},    {400, 600, true, 4, 4.0},       {2500, 1000, true, 1, 2.0},
        {2000, 10, true, 1, 1.0},    {1999, 10, true, 2, 2.0},       {100, 100, false, 1, 1.0},
        {3000, 200, false, 1, 1.0},  {5000, 1250, false, 1, 4.0},    {1250, 5001, false, 1, 4.0},
        {20000, 100, false, 1, 1.0}, {20000, 1000, false, 1, 3.2},   {1, 1, true, 8, 1.0},
        {2, 2, true, 8, 2.0},        {8, 8, true, 8, 8.0},           {40, 3, true, 8, 3.0},
    };
    for (const Case& c : cases) {
        TraceOptions opt;
        opt.upscale_small = c.upscale;
        const int f = upscale_factor(opt, std::max(c.h, c.w));
        EXPECT_EQ(f, c.factor) << c.h << " x " << c.w;
        EXPECT_DOUBLE_EQ(trace_scale(f, c.h * f, c.w * f), c.scale) << c.h << " x " << c.w;
    }
    TraceOptions opt;
    EXPECT_THROW(upscale_factor(opt, 0), core::ZeroDivisionError);
}

TEST(TracePipeline, OutputScaleAndColourTolerance) {
    TraceOptions opt;
    opt.size = 1000;
    EXPECT_DOUBLE_EQ(output_scale(opt, 600, 400), 1000.0 / 600.0);
    opt.size = 0;
    opt.artboard_mp = 0.0;
    EXPECT_EQ(output_scale(opt, 600, 400), 1.0);
    EXPECT_DOUBLE_EQ(colour_tolerance(1), 23.0);
    EXPECT_DOUBLE_EQ(colour_tolerance(100), 3.0);
    EXPECT_NEAR(colour_tolerance(30), 17.1414, 1e-4);
}

namespace {

// Passes that record their calls (name and a few arguments) and change nothing.
struct Recorder {
    std::vector<std::string> calls;
    std::vector<const ImageF*> speck_rgb;
    std::vector<std::int64_t> speck_px;
    int wisps_n_labels = -1;
    double smooth_sigma = -1.0;

    TracePasses passes() {
        TracePasses p;
        p.remove_specks = [this](LabelImage&, int, std::int64_t px, const ImageF* rgb, std::optional<int>, double,
                                 double, double) {
            calls.push_back("remove_specks");
            speck_rgb.push_back(rgb);
            speck_px.push_back(px);
            return false;
        };
        auto rec = [this](const char* name) { return [this, name](auto&&...) { calls.push_back(name); return false; }; };
        p.unify_lines = rec("unify_lines");
        p.remove_wisps = [this](LabelImage&, const ImageF&, int n, double, double, double, int, double,
                                std::optional<double>) {
            calls.push_back("remove_wisps");
            wisps_n_labels = n;
            return false;
        };
        p.merge_near_inks = rec("merge_near_inks");
        p.split_blend_bands = rec("split_blend_bands");
        p.merge_flicker = rec("merge_flicker");
        p.merge_soft_borders = rec("merge_soft_borders");
        p.remove_hairlines = rec("remove_hairlines");
        p.smooth_shading = rec("smooth_shading");
        p.even_outlines = rec("even_outlines");
        p.smooth_labels = [this](const LabelImage& l, int, double sigma) {
            calls.push_back("smooth_labels");
            smooth_sigma = sigma;
            return l;
        };
        return p;
    }
};

ImageF small_picture() {
    const Painter p{40, 40, WHITE, {{disc(20, 20, 12), RED}}};
    ImageF pic = p.picture();
    for (int c = 0; c < 40; ++c) pic(0, c, 3) = 0.0f;  // a transparent top row
    return pic;
}

}  // namespace

TEST(TracePipeline, PassesRunInTheirFixedOrder) {
    TraceOptions opt;
    opt.upscale_small = false;
    opt.background = "transparent";
    opt.speck_colour = false;
    opt.noise = 5;
    opt.dust = 3.0;
    opt.engine = "potrace";
    opt.smoothing = 0.75;
    Recorder rec;
    // The passes and their order do not hang on the library: a stand-in
    // engine, which traces nothing, runs in every build.
    TracePasses passes = rec.passes();
    passes.engines.potrace = [](const Mask&, double, double) { return std::vector<Subpath>{}; };
    const TraceResult res = trace_image(small_picture(), opt, passes);
    const std::vector<std::string> want = {"remove_specks",  "unify_lines",       "remove_wisps",
                                           "merge_near_inks", "split_blend_bands", "merge_flicker",
                                           "merge_soft_borders", "remove_hairlines", "smooth_shading",
                                           "even_outlines",   "remove_specks",     "smooth_labels"};
    EXPECT_EQ(rec.calls, want);
    // The first speck pass gets no colours without speck_colour; the dust pass always.
    ASSERT_EQ(rec.speck_rgb.size(), 2u);
    EXPECT_EQ(rec.speck_rgb[0], nullptr);
    EXPECT_NE(rec.speck_rgb[1], nullptr);
    EXPECT_EQ(rec.speck_px, (std::vector<std::int64_t>{5, 3}));
    // remove_wisps counts inks only, without the transparent label.
    EXPECT_EQ(rec.wisps_n_labels, res.palette_size);
    EXPECT_DOUBLE_EQ(rec.smooth_sigma, 0.75);
}

namespace {

// Every pass's call with its numeric arguments after the label image (the
// colour picture and the optional ones left out), in order.
struct ArgumentRecorder {
    std::vector<std::pair<std::string, std::vector<double>>> calls;

    TracePasses passes() {
        TracePasses p;
        p.remove_specks = [this](LabelImage&, int, std::int64_t px, const ImageF*, std::optional<int>, double detail,
                                 double factor, double de) {
            calls.push_back({"remove_specks", {(double)px, detail, factor, de}});
            return false;
        };
        p.unify_lines = [this](LabelImage&, const ImageF&, int, double a, double b) {
            calls.push_back({"unify_lines", {a, b}});
            return false;
        };
        p.remove_wisps = [this](LabelImage&, const ImageF&, int, double width, double de, double dirt, int n,
                                double merge, std::optional<double> blend) {
            calls.push_back({"remove_wisps", {width, de, dirt, (double)n, merge, blend.value_or(-1.0)}});
            return false;
        };
        p.merge_near_inks = [this](LabelImage&, const ImageF&, int, double a) {
            calls.push_back({"merge_near_inks", {a}});
            return false;
        };
        auto two = [this](const char* name) {
            return [this, name](LabelImage&, const ImageF&, int, double a, double b) {
                calls.push_back({name, {a, b}});
                return false;
            };
        };
        p.split_blend_bands = two("split_blend_bands");
        p.merge_flicker = two("merge_flicker");
        p.merge_soft_borders = [this](LabelImage&, const ImageF&, int, double a, double b, double c, double d) {
            calls.push_back({"merge_soft_borders", {a, b, c, d}});
            return false;
        };
        p.remove_hairlines = [this](LabelImage&, const ImageF&, int, double a) {
            calls.push_back({"remove_hairlines", {a}});
            return false;
        };
        p.smooth_shading = [this](LabelImage&, const ImageF&, int, double a, double b, double c, double d) {
            calls.push_back({"smooth_shading", {a, b, c, d}});
            return false;
        };
        p.even_outlines = [this](LabelImage&, const ImageF&, int, double a, double b, double c) {
            calls.push_back({"even_outlines", {a, b, c}});
            return false;
        };
        p.smooth_labels = [this](const LabelImage& l, int, double sigma) {
            calls.push_back({"smooth_labels", {sigma}});
            return l;
        };
        p.engines.potrace = [](const Mask&, double, double) { return std::vector<Subpath>{}; };
        return p;
    }
};

}  // namespace

TEST(TracePipeline, PassArgumentsFollowTheFactorAndTheScale) {
    // A 40 x 40 picture enlarged x8 (factor 8, scale 8), and a 3125 x 800
    // one as it is (factor 1, scale 3125 / 1250 = 2.5): every width takes
    // the scale once, every area (dirt, dust) its square, the speck areas
    // and detail the factor's square, the wisps' colour gate 0.9 x the
    // colour tolerance. Each option differs from 1, so any factor dropped
    // or doubled changes a value.
    struct Case {
        const char* name;
        int h, w;
        bool upscale;
        double f, s;  // the factor and scale they must trace at
    };
    for (const Case c : {Case{"x8", 40, 40, true, 8.0, 8.0}, Case{"scale 2.5", 800, 3125, false, 1.0, 2.5}}) {
        SCOPED_TRACE(c.name);
        TraceOptions opt;
        opt.upscale_small = c.upscale;
        opt.engine = "potrace";
        opt.colors = 30;
        opt.noise = 5;
        opt.detail = 0.7;
        opt.wisp = 1.8;
        opt.line_merge = 7.0;
        opt.dirt = 10.0;
        opt.ink_merge = 3.0;
        opt.blend_band = 3.0;
        opt.flicker = 2.5;
        opt.soft_merge = 0.4;
        opt.hairline = 1.5;
        opt.shade = 2.0;
        opt.shade_flat = 18.0;
        opt.even_outline = 5.0;
        opt.dust = 3.0;
        opt.smoothing = 0.75;
        const Painter p{c.h, c.w, WHITE, {{disc(c.w / 2.0, c.h / 2.0, c.h / 3.0), RED}}};
        ArgumentRecorder rec;
        const TraceResult res = trace_image(p.picture(), opt, rec.passes());
        EXPECT_EQ(res.stats["upscale"], (int)c.f);
        const double f2 = c.f * c.f, s = c.s, s2 = s * s, tol = colour_tolerance(30);
        const std::vector<std::pair<std::string, std::vector<double>>> want = {
            {"remove_specks", {5 * f2, 0.7 * f2, c.f, DETAIL_DE}},
            {"unify_lines", {1.8 * s, 7.0}},
            {"remove_wisps", {1.8 * s, 0.9 * tol, 10.0 * s2, 3, 7.0, std::max(2.0, WISP_BLEND * s / 1.5)}},
            {"merge_near_inks", {3.0}},
            {"split_blend_bands", {3.0 * s, BLEND_DE}},
            {"merge_flicker", {2.5, FLICKER_BAND * s}},
            {"merge_soft_borders", {SOFT_MERGE_WINDOW * s, 0.4, SOFT_MERGE_DE, SOFT_MERGE_BORDER * s}},
            {"remove_hairlines", {1.5 * s}},
            {"smooth_shading", {2.0 * s, tol, 18.0, FLAT_RADIUS * s}},
            {"even_outlines", {5.0 * s, EVEN_WINDOW * s, EVEN_BORDER * s}},
            {"remove_specks", {std::trunc(3.0 * s2), 0.7 * f2, c.f, DUST_DE}},
            {"smooth_labels", {0.75 * s}},
        };
        ASSERT_EQ(rec.calls.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(rec.calls[i].first, want[i].first) << "call " << i;
            ASSERT_EQ(rec.calls[i].second.size(), want[i].second.size()) << want[i].first;
            for (std::size_t k = 0; k < want[i].second.size(); ++k)
                EXPECT_DOUBLE_EQ(rec.calls[i].second[k], want[i].second[k]) << want[i].first << " argument " << k;
        }
    }
}

// Ctrl+C in the middle of a trace: the trace ends with the interruption at
// its next look at the flag, whichever pass or region it is in; the passes
// after that one never run.
TEST(TracePipeline, CtrlCEndsTheTraceAtItsNextLook) {
    struct Lowered {
        ~Lowered() { core::clear_interrupt(); }
    } lowered;
    const std::vector<std::string> order = {"remove_specks",  "unify_lines",       "remove_wisps",
                                            "merge_near_inks", "split_blend_bands", "merge_flicker",
                                            "merge_soft_borders", "remove_hairlines", "smooth_shading",
                                            "even_outlines"};
    for (std::size_t at = 0; at <= order.size(); ++at) {
        const std::string where = at < order.size() ? order[at] : "the region loop";
        SCOPED_TRACE(where);
        core::clear_interrupt();
        TraceOptions opt;
        opt.upscale_small = false;
        Recorder rec;
        TracePasses passes = rec.passes();
        // The flag goes up inside the pass (or inside the first region's trace).
        if (at < order.size()) {
            const std::string name = order[at];
            auto& calls = rec.calls;
            auto raising = [&calls, name](auto&&...) {
                calls.push_back(name);
                core::request_interrupt();
                return false;
            };
            if (name == "remove_specks")
                passes.remove_specks = raising;
            else if (name == "unify_lines")
                passes.unify_lines = raising;
            else if (name == "remove_wisps")
                passes.remove_wisps = raising;
            else if (name == "merge_near_inks")
                passes.merge_near_inks = raising;
            else if (name == "split_blend_bands")
                passes.split_blend_bands = raising;
            else if (name == "merge_flicker")
                passes.merge_flicker = raising;
            else if (name == "merge_soft_borders")
                passes.merge_soft_borders = raising;
            else if (name == "remove_hairlines")
                passes.remove_hairlines = raising;
            else if (name == "smooth_shading")
                passes.smooth_shading = raising;
            else
                passes.even_outlines = raising;
        }
        std::atomic<int> contour_calls{0};
        passes.engines.contour = [&](const Mask&, const contour::ContourSettings&) {
            ++contour_calls;
            core::request_interrupt();
            return std::vector<Subpath>{};
        };
        EXPECT_THROW(trace_image(small_picture(), opt, passes), core::Interrupted);
        const std::vector<std::string> want(order.begin(), order.begin() + (std::ptrdiff_t)std::min(at + 1, order.size()));
        EXPECT_EQ(rec.calls, want);
        if (at < order.size()) {
            EXPECT_EQ(contour_calls.load(), 0);
        } else {
            EXPECT_GE(contour_calls.load(), 1);
        }
    }
    // With the flag down the same passes trace to the end.
    core::clear_interrupt();
    TraceOptions opt;
    opt.upscale_small = false;
    Recorder rec;
    EXPECT_NO_THROW(trace_image(small_picture(), opt, rec.passes()));
    EXPECT_EQ(rec.calls, order);
}

TEST(TracePipeline, ContourEngineSkipsLabelSmoothingAndNoDustPass) {
    TraceOptions opt;
    opt.upscale_small = false;
    Recorder rec;
    trace_image(small_picture(), opt, rec.passes());
    ASSERT_EQ(rec.calls.size(), 10u);
    EXPECT_EQ(rec.calls.back(), "even_outlines");
}

TEST(TracePipeline, CallersOptionsAreClampedInPlace) {
    TraceOptions opt;
    opt.colors = 500;
    opt.upscale_small = false;
    trace_image(small_picture(), opt);
    EXPECT_EQ(opt.colors, 100);
    TraceOptions bad;
    bad.engine = "pixels";
    EXPECT_THROW(trace_image(small_picture(), bad), core::ValueError);
}

TEST(TracePipeline, PictureIsNotModified) {
    const ImageF pic = small_picture();
    ImageF copy = pic;
    TraceOptions opt = TraceOptions::for_preset("icon");
    opt.denoise = 5.0;
    trace_image(copy, opt);
    EXPECT_EQ(copy, pic);
}

TEST(TracePipeline, HandedOverPictureTracesAlikeAndIsFreed) {
    // Freed early on both paths: straight after reading, and after denoising.
    for (const double denoise : {0.0, 5.0}) {
        const ImageF pic = small_picture();
        TraceOptions lent_opt = TraceOptions::for_preset("icon"), owned_opt = lent_opt;
        lent_opt.denoise = owned_opt.denoise = denoise;
        const TraceResult lent = trace_image(pic, lent_opt);
        ImageF handed = pic;
        const TraceResult owned = trace_image(std::move(handed), owned_opt);
        EXPECT_EQ(owned.svg, lent.svg) << "denoise " << denoise;
        EXPECT_TRUE(handed.empty());
        EXPECT_EQ(handed.height(), 0);
    }
}

// ---- the result record -------------------------------------------------------

TEST(TraceResultStage, StatsKeysAndCounts) {
    TraceOptions opt;
    opt.upscale_small = false;
    const TraceResult res = trace_image(small_picture(), opt);
    std::vector<std::string> keys;
    for (const auto& [k, v] : res.stats.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"quantize", "cleanup", "trace", "upscale", "repaired"}));
    EXPECT_EQ(res.stats["upscale"], 1);
    EXPECT_GE(res.seconds, res.stats["quantize"].get<double>() + res.stats["cleanup"].get<double>() +
                               res.stats["trace"].get<double>() - 1e-9);
    EXPECT_EQ(res.paths, (long long)res.shapes.size());
}

TEST(TraceResultStage, EmptyDrawing) {
    ImageF pic(20, 30, 4, 0.0f);  // transparent everywhere
    TraceOptions opt;
    opt.background = "transparent";
    opt.upscale_small = false;
    opt.size = 300;
    const TraceResult res = trace_image(pic, opt);
    EXPECT_EQ(res.paths, 0);
    EXPECT_EQ(res.anchors, 0);
    EXPECT_EQ(res.colors, 0);
    EXPECT_TRUE(res.shapes.empty());
    EXPECT_EQ(res.svg.find("<path"), std::string::npos);
    EXPECT_DOUBLE_EQ(res.width, 300.0);
    EXPECT_DOUBLE_EQ(res.height, 200.0);
}

TEST(TraceResultStage, PruningCountsAndAlignment) {
    auto square = [](double x, double y, double s) {
        Subpath p;
        p.start = {x, y};
        p.segs = {Segment::line({x + s, y}), Segment::line({x + s, y + s}), Segment::line({x, y + s}),
                  Segment::line({x, y})};
        return p;
    };
    Subpath flat;  // draws nothing
    flat.start = {0, 0};
    flat.segs = {Segment::line({5, 0}), Segment::line({0, 0})};
    LoopOutput loop;
    loop.out_w = 40;
    loop.out_h = 30;
    loop.shapes = {{"#112233", {square(0, 0, 20), flat}}, {"#112233", {square(20, 0.5, 10)}}, {"#445566", {flat}}};
    TraceOptions opt;
    opt.align_edges = 1.0;
    ResultInputs in;
    in.opt = &opt;
    in.n_ink = 4;
    TraceResult res = finish_trace(in, loop);
    ASSERT_EQ(res.paths, 2);
    EXPECT_EQ(res.colors, 1);
    EXPECT_EQ(res.palette_size, 4);
    EXPECT_EQ(res.shapes[0].subpaths.size(), 1u);
    EXPECT_EQ(res.anchors, 8);  // four sides each
    // The second square's top edge was snapped onto the first one's line.
    EXPECT_EQ(res.shapes[1].subpaths[0].start.y, 0.0);
    // With shared borders nothing is aligned.
    loop.has_rid = true;
    res = finish_trace(in, loop);
    EXPECT_EQ(res.shapes[1].subpaths[0].start.y, 0.5);
}

// ---- region tracing and the region loop ---------------------------------------

TEST(RegionLoop, FillTextAndAnchorCap) {
    EXPECT_EQ(fill_text({127.5, 128.5, -3.2}), "#808000");
    EXPECT_EQ(fill_text({255.4, 300.0, 10.0}), "#FFFF0A");
    EXPECT_THROW(fill_text({NAN, 0, 0}), core::ValueError);
    EXPECT_EQ(anchor_cap(1500), 1455);
    EXPECT_EQ(anchor_cap(1), 0);
    EXPECT_EQ(anchor_cap(0), 0);
}

namespace {

// A closed polygon of n corners around (cx, cy): n + 1 anchors by
// file_anchors (n line commands, plus one for the drawing subpath).
Subpath polygon(int n, double cx, double cy, double rad) {
    Subpath s;
    s.start = {cx + rad, cy};
    for (int i = 1; i <= n; ++i) {
        const double a = 2.0 * 3.141592653589793 * i / n;
        s.segs.push_back(Segment::line({cx + rad * std::cos(a), cy + rad * std::sin(a)}));
    }
    s.segs.back().pts[0] = s.start;
    return s;
}

struct FakeEngine {
    std::vector<contour::ContourSettings> seen;
    std::vector<std::array<double, 3>> fair_args;
    // corners of the polygon returned for an err value
    std::function<int(double)> corners = [](double) { return 8; };

    TraceEngines engines() {
        TraceEngines e;
        e.contour = [this](const Mask& m, const contour::ContourSettings& s) {
            seen.push_back(s);
            const int n = corners(s.err);
            if (n == 0) return std::vector<Subpath>{};
            return std::vector<Subpath>{polygon(n, m.width() / 2.0, m.height() / 2.0, m.width() / 2.0)};
        };
        e.fair = [this](const std::vector<Subpath>& sub, double a, double b, double c) {
            fair_args.push_back({a, b, c});
            return sub;
        };
        return e;
    }
};

RegionSet one_region(int size, std::array<double, 3> rgb = {10, 20, 30}) {
    InkRegion reg;
    reg.sl = {5, 7, 5 + size, 7 + size};
    reg.filled = Mask(size, size, 1, 1);
    reg.area = (std::int64_t)size * size;
    reg.ink_rgb = rgb;
    RegionSet set;
    set.regions.push_back(std::move(reg));
    return set;
}

}  // namespace

TEST(RegionLoop, ContourArgumentsAreTheScaledOptions) {
    TraceOptions opt;
    opt.straighten = 1.5;
    opt.fair_curves = 0.6;
    opt.corner_sharpen = 2.0;
    FakeEngine fake;
    const RegionTracer tracer(opt, 2.0, 0.0, fake.engines());
    tracer.trace_region(Mask(10, 10, 1, 1), 0.5);
    tracer.trace_region(Mask(10, 10, 1, 1), 0.75, false);
    ASSERT_EQ(fake.seen.size(), 2u);
    const contour::ContourSettings& s = fake.seen[0];
    EXPECT_EQ(s.sigma, opt.smoothing * 2.0);
    EXPECT_EQ(s.err, 1.0);
    EXPECT_EQ(s.max_turn_deg, opt.max_turn);
    EXPECT_EQ(s.corner_window, 6.0);
    EXPECT_EQ(s.corner_angle_deg, opt.corner_angle);
    EXPECT_EQ(s.corner_conc, 0.6);
    EXPECT_EQ(s.curve_sigma, opt.curve_smooth * 2.0);
    EXPECT_EQ(s.line_len, opt.line_min * 2.0);
    EXPECT_EQ(s.line_band, opt.line_band * 2.0);
    EXPECT_EQ(s.line_dev, 3.0);
    EXPECT_EQ(s.detect_sigma, 5.0);
    EXPECT_EQ(s.arc_tol, opt.arc_tol * 2.0);
    EXPECT_EQ(s.line_radius, opt.line_radius * 2.0);
    EXPECT_EQ(s.min_seg, opt.min_segment * 2.0);
    EXPECT_EQ(s.sharpen, 4.0);
    EXPECT_EQ(s.unshrink, opt.curve_unshrink);
    EXPECT_EQ(s.small_loops, opt.small_loops);
    // A looser trace changes err alone.
    contour::ContourSettings second = fake.seen[1];
    EXPECT_EQ(second.err, 1.5);
    second.err = s.err;
    EXPECT_EQ(tracer.contour_settings(0.5).err, 1.0);
    EXPECT_EQ(second.sigma, s.sigma);
    EXPECT_EQ(second.sharpen, s.sharpen);
    // Fairing: on, then off; the turn limit in radians either way.
    ASSERT_EQ(fake.fair_args.size(), 2u);
    EXPECT_EQ(fake.fair_args[0], (std::array<double, 3>{3.0, 1.2, radians(90.0)}));
    EXPECT_EQ(fake.fair_args[1], (std::array<double, 3>{0.0, 0.0, radians(90.0)}));
}

TEST(RegionLoop, SpecksBelowTheThresholdGo) {
    TraceOptions opt;
    const RegionTracer keep_all(opt, 1.0, 0.0);
    Subpath dot = polygon(4, 0, 0, 0.0);
    EXPECT_EQ(keep_all.clear_specks({dot}).size(), 1u);
    Subpath sq;  // a 2 x 2 square: area 4
    sq.start = {0, 0};
    sq.segs = {Segment::line({2, 0}), Segment::line({2, 2}), Segment::line({0, 2}), Segment::line({0, 0})};
    EXPECT_EQ(RegionTracer(opt, 1.0, 4.0).clear_specks({sq, dot}).size(), 1u);
    EXPECT_TRUE(RegionTracer(opt, 1.0, 4.000001).clear_specks({sq}).empty());
}

TEST(RegionLoop, ShapesAreMovedIntoOutputUnits) {
    TraceOptions opt;
    FakeEngine fake;
    LoopInputs in;
    in.opt = &opt;
    in.factor = 2;
    in.w0 = 50;
    in.h0 = 40;
    in.out_scale = 3.0;
    const LoopOutput out = run_region_loop(in, one_region(10), fake.engines());
    ASSERT_EQ(out.shapes.size(), 1u);
    EXPECT_EQ(out.shapes[0].fill, "#0A141E");
    // The box starts at column 7, row 5; k_coord = 3 / 2.
    EXPECT_DOUBLE_EQ(out.shapes[0].subpaths[0].start.x, (10.0 + 7.0) * 1.5);
    EXPECT_DOUBLE_EQ(out.shapes[0].subpaths[0].start.y, (5.0 + 5.0) * 1.5);
    EXPECT_DOUBLE_EQ(out.out_w, 150.0);
    EXPECT_DOUBLE_EQ(out.out_h, 120.0);
}

TEST(RegionLoop, AnchorCapRetracesMoreLoosely) {
    TraceOptions opt;
    opt.tolerance = 1.0;
    opt.max_path_anchors = 20;  // cap 19
    LoopInputs in;
    in.opt = &opt;
    in.w0 = in.h0 = 40;
    struct Case {
        std::function<int(double)> corners;
        std::vector<double> errs;  // every err the engine saw
        std::size_t anchors;       // file_anchors of the kept outline
    };
    const std::vector<Case> cases = {
        // 18 corners, 19 anchors: within the cap, no re-trace.
        {[](double) { return 18; }, {1.0}, 19},
        // Comes under the cap at 2.25.
        {[](double e) { return e < 2.0 ? 30 : 12; }, {1.0, 1.5, 2.25}, 13},
        // Never under: the 7.5 trace stays.
        {[](double e) { return 40 - (int)e; }, {1.0, 1.5, 2.25, 3.4, 5.0, 7.5}, 34},
        // An empty re-trace keeps the outline before it.
        {[](double e) { return e == 1.0 ? 30 : 0; }, {1.0, 1.5, 2.25, 3.4, 5.0, 7.5}, 31},
    };
    for (const Case& c : cases) {
        FakeEngine fake;
        fake.corners = c.corners;
        const LoopOutput out = run_region_loop(in, one_region(20), fake.engines());
        std::vector<double> errs;
        for (const auto& s : fake.seen) errs.push_back(s.err);
        EXPECT_EQ(errs, c.errs);
        ASSERT_EQ(out.shapes.size(), 1u);
        EXPECT_EQ((std::size_t)file_anchors(out.shapes[0].subpaths), c.anchors);
    }
    // No cap for a setting of 1.
    opt.max_path_anchors = 1;
    FakeEngine fake;
    fake.corners = [](double) { return 50; };
    run_region_loop(in, one_region(20), fake.engines());
    EXPECT_EQ(fake.seen.size(), 1u);
}

TEST(RegionLoop, SelfRepairRetriesWithoutFairing) {
    TraceOptions opt;
    opt.self_repair = true;
    opt.straighten = 1.0;
    LoopInputs in;
    in.opt = &opt;
    in.w0 = in.h0 = 40;
    FakeEngine fake;
    // The first trace is a small triangle inside a 20 x 20 region (a big
    // miss); the retries give the octagon.
    fake.corners = [&fake](double) { return fake.seen.size() == 1 ? 3 : 64; };
    LoopOutput out = run_region_loop(in, one_region(20), fake.engines());
    ASSERT_EQ(fake.seen.size(), 3u);
    EXPECT_EQ(fake.seen[1].err, opt.tolerance);
    EXPECT_EQ(fake.seen[2].err, opt.tolerance * 0.5);
    EXPECT_EQ(fake.fair_args[1][0], 0.0);
    EXPECT_EQ(out.repaired, 1);
    EXPECT_EQ(out.shapes[0].subpaths[0].segs.size(), 64u);
    // Not with another engine, however far its trace misses.
    opt.engine = "potrace";
    TraceEngines e = fake.engines();
    int pixel_traces = 0;
    e.potrace = [&pixel_traces](const Mask& m, double, double) {
        ++pixel_traces;
        return std::vector<Subpath>{polygon(3, m.width() / 2.0, m.height() / 2.0, m.width() / 2.0)};
    };
    out = run_region_loop(in, one_region(20), e);
    EXPECT_EQ(pixel_traces, 1);
    EXPECT_EQ(out.repaired, 0);
}

TEST(RegionLoop, SharedBordersGiveShapesByDecreasingArea) {
    TraceOptions opt;
    opt.abut = true;
    LoopInputs in;
    in.opt = &opt;
    in.w0 = in.h0 = 10;
    in.out_scale = 2.0;
    RegionSet set;
    set.rid = RegionIdMap(10, 10, 1, -1);
    set.abut_rgb = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    set.abut_area = {5, 50, 20};
    abut::AbutParams seen;
    double seen_tol = -1;
    TraceEngines e;
    e.abut = [&](const RegionIdMap&, const abut::AbutParams& p, double tol) {
        seen = p;
        seen_tol = tol;
        abut::RegionRings rings;
        rings.at_or_add(0).push_back(polygon(4, 1, 1, 1));
        rings.at_or_add(2).push_back(polygon(4, 5, 5, 1));
        rings.at_or_add(1);
        return rings;
    };
    const LoopOutput out = run_region_loop(in, set, e);
    ASSERT_EQ(out.shapes.size(), 3u);
    EXPECT_EQ(out.shapes[0].fill, "#00FF00");
    EXPECT_TRUE(out.shapes[0].subpaths.empty());
    EXPECT_EQ(out.shapes[1].fill, "#0000FF");
    EXPECT_EQ(out.shapes[2].fill, "#FF0000");
    EXPECT_DOUBLE_EQ(out.shapes[1].subpaths[0].start.x, 12.0);
    EXPECT_TRUE(out.has_rid);
    EXPECT_EQ(seen, abut_params(opt, 1.0));
    EXPECT_EQ(seen.max_turn, radians(90.0));
    EXPECT_EQ(seen_tol, 0.0);
}

TEST(RegionLoop, PixelTracerEngine) {
    const Painter p{60, 60, WHITE, {{box(15, 15, 45, 45), BLACK}}};
    const ImageF pic = p.picture();
    TraceOptions opt;
    opt.engine = "potrace";
    opt.upscale_small = false;
    opt.size = 60;
    if (potrace_available()) {
        const TraceResult res = trace_image(pic, opt);
        ASSERT_EQ(res.paths, 2);
        EXPECT_EQ(res.shapes[1].fill, "#000000");
        EXPECT_LT(fidelity(res, pic, {WHITE, BLACK}).flat_miss, 0.01);
    }

    // On a machine without the library (the bridge looks for a soname that
    // does not exist) contour traces work and the pixel tracer fails.
    ASSERT_FALSE(potrace::detail::open_library("libpotrace-missing.so.0"));
    TraceOptions contour = opt;
    contour.engine = "contour";
    const TraceResult res = trace_image(pic, contour);
    EXPECT_EQ(res.paths, 2);
    EXPECT_LT(fidelity(res, pic, {WHITE, BLACK}).flat_miss, 0.01);
    try {
        trace_image(pic, opt);
        ADD_FAILURE() << "no error";
    } catch (const core::Error& e) {
        EXPECT_STREQ(e.kind(), "RuntimeError");
        EXPECT_STREQ(e.what(), "mesin potrace tidak tersedia di build ini; pakai mesin contour");
    }
    potrace::detail::open_library(potrace::detail::POTRACE_SONAME);
}

TEST(TraceImage, SharedBorderTracing) {
    const Painter p{100, 120, WHITE, {{box(10, 10, 80, 70), BLUE}, {box(50, 40, 110, 90), GREEN}}};
    const ImageF pic = p.picture();
    TraceOptions opt = icon_at_size(120);
    opt.colors = 30;
    opt.abut = true;
    opt.align_edges = 1.0;  // never applied with shared borders
    const TraceResult res = trace_image(pic, opt);
    ASSERT_EQ(res.paths, 3);
    EXPECT_EQ(res.shapes[0].fill, "#FFFFFF");
    EXPECT_TRUE(near_fill(res.shapes[1].fill, BLUE)) << res.shapes[1].fill;
    EXPECT_TRUE(near_fill(res.shapes[2].fill, GREEN)) << res.shapes[2].fill;
    const Fidelity f = fidelity(res, pic, {WHITE, BLUE, GREEN});
    EXPECT_LT(f.flat_miss, 0.002);
    EXPECT_EQ(f.uncovered, 0);
}

TEST(TracePipeline, ZeroSizePictures) {
    TraceOptions opt;
    EXPECT_THROW(trace_image(ImageF(0, 0, 4), opt), core::ZeroDivisionError);
    opt = TraceOptions();
    opt.upscale_small = false;
    const TraceResult res = trace_image(ImageF(0, 5, 4), opt);
    EXPECT_EQ(res.paths, 0);
    EXPECT_THROW(trace_image(ImageF(4, 4, 3), opt), core::ValueError);
}

TEST(RegionLoop, PixelTracerArguments) {
    struct Case {
        double max_turn;
        double want_tol;
    };
    for (const Case& c : {Case{0.0, POTRACE_OPTTOL}, Case{45.0, 0.0}}) {
        TraceOptions opt;
        opt.engine = "potrace";
        opt.max_turn = c.max_turn;
        opt.corners = 0.8;
        std::vector<std::array<double, 2>> seen;
        TraceEngines e;
        e.potrace = [&seen](const Mask&, double corners, double tol) {
            seen.push_back({corners, tol});
            return std::vector<Subpath>{};
        };
        EXPECT_TRUE(RegionTracer(opt, 2.0, 0.0, e).trace_region(Mask(4, 4, 1, 1), 0.5).empty());
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0], (std::array<double, 2>{0.8, c.want_tol}));
    }
}

TEST(RegionLoop, SpeckThresholdAndEmptyTracings) {
    TraceOptions opt;
    opt.drop_specks = true;
    opt.self_repair = true;
    opt.max_path_anchors = 5;
    LoopInputs in;
    in.opt = &opt;
    in.factor = 2;
    in.w0 = 1000;
    in.h0 = 500;
    in.out_scale = 0.5;
    // The threshold: 2e-6 x w0 x h0 x factor^2 = 4 traced pixels squared.
    // A polygon of radius 1 (area < 4) is dropped: no shape, and neither
    // repair nor the cap traces again.
    FakeEngine fake;
    RegionSet set = one_region(2);
    const LoopOutput out = run_region_loop(in, std::move(set), fake.engines());
    EXPECT_TRUE(out.shapes.empty());
    EXPECT_EQ(fake.seen.size(), 1u);
    // Radius 1.5 (area of the octagon 6.4) stays.
    FakeEngine fake2;
    const LoopOutput kept = run_region_loop(in, one_region(3), fake2.engines());
    EXPECT_EQ(kept.shapes.size(), 1u);
}
