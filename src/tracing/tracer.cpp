#include "tracing/tracer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <set>
#include <string>

#include "core/errors.h"
#include "core/interrupt.h"
#include "core/numeric.h"
#include "core/parallel.h"
#include "tracing/cleanup/blend_bands.h"
#include "tracing/cleanup/even_outlines.h"
#include "tracing/cleanup/flicker.h"
#include "tracing/cleanup/hairlines.h"
#include "tracing/cleanup/near_inks.h"
#include "tracing/cleanup/shading.h"
#include "tracing/cleanup/soft_borders.h"
#include "tracing/cleanup/specks.h"
#include "tracing/cleanup/unify_lines.h"
#include "tracing/cleanup/wisps.h"
#include "tracing/constants.h"
#include "tracing/geometry/align.h"
#include "tracing/intake.h"
#include "tracing/palette/palette.h"
#include "tracing/regions.h"
#include "writers/svgwriter.h"

namespace velkin::tracing {

namespace {

using raster::ImageF;
using raster::Mask;

}  // namespace

TracePasses::TracePasses()
    : remove_specks(cleanup::remove_specks),
      unify_lines(cleanup::unify_lines),
      remove_wisps(cleanup::remove_wisps),
      merge_near_inks(cleanup::merge_near_inks),
      split_blend_bands(cleanup::split_blend_bands),
      merge_flicker(cleanup::merge_flicker),
      merge_soft_borders(cleanup::merge_soft_borders),
      remove_hairlines(cleanup::remove_hairlines),
      smooth_shading(cleanup::smooth_shading),
      even_outlines(cleanup::even_outlines),
      smooth_labels([](const LabelImage& lbl, int n, double sigma) { return tracing::smooth_labels(lbl, n, sigma); }) {}

double clock_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

int upscale_factor(const TraceOptions& opt, std::int64_t longer) {
    if (!opt.upscale_small || longer >= opt.work_size) return 1;
    if (longer <= 0) throw core::ZeroDivisionError("division by zero");
    const double f = std::ceil((double)opt.work_size / (double)longer);
    return (int)std::min(8.0, f);
}

double trace_scale(int factor, std::int64_t h, std::int64_t w) {
    // longer / 1250 and 4 x shorter / 1250 (= shorter / 312.5, exact) round
    // alike, so up to 4:1 the first is taken as it is.
    const double shorter = (double)std::min(h, w);
    const double by_longer = (double)std::max(h, w) / 1250.0, by_shorter = shorter / 312.5;
    const double scale = std::max((double)factor, std::min(by_longer, by_shorter));
    // At most an eighth of the shorter side (never below 1): a picture a few
    // source pixels across, enlarged, would otherwise be smoothed away whole.
    return std::max(1.0, std::min(scale, shorter / 8.0));
}

double colour_tolerance(std::int64_t colors) { return 3.0 + 20.0 * (1.0 - (double)(colors - 1) / 99.0); }

double output_scale(const TraceOptions& opt, std::int64_t w0, std::int64_t h0) {
    if (opt.size != 0) {
        const std::int64_t longer = std::max(w0, h0);
        if (longer == 0) throw core::ZeroDivisionError("division by zero");
        return (double)std::min(opt.size, MAX_SIZE) / (double)longer;
    }
    return artboard_scale(w0, h0, opt.artboard_mp);
}

TraceResult finish_trace(const ResultInputs& in, LoopOutput loop) {
    const TraceOptions& opt = *in.opt;
    std::vector<SvgShape>& shapes = loop.shapes;

    if (opt.engine == "contour" && opt.align_edges > 0.0 && !shapes.empty() && !loop.has_rid) {
        std::vector<std::vector<Subpath>> lists;
        lists.reserve(shapes.size());
        for (SvgShape& s : shapes) lists.push_back(std::move(s.subpaths));
        std::vector<std::vector<Subpath>> aligned = align_edges(lists, opt.align_edges * in.out_scale);
        for (std::size_t i = 0; i < shapes.size(); ++i) shapes[i].subpaths = std::move(aligned[i]);
    }
    core::check_interrupt();
    for (SvgShape& s : shapes) {
        core::check_interrupt();
        s.subpaths = writers::prune_subpaths(s.subpaths);
    }
    std::erase_if(shapes, [](const SvgShape& s) { return s.subpaths.empty(); });

    std::int64_t anchors = 0;
    for (const SvgShape& s : shapes) anchors += writers::count_anchors(s.subpaths);
    core::check_interrupt();
    const double t_trace = clock_seconds();

    core::check_interrupt();
    TraceResult res;
    res.svg = writers::build_svg(shapes, loop.out_w, loop.out_h);
    core::check_interrupt();
    res.width = loop.out_w;
    res.height = loop.out_h;
    res.paths = (long long)shapes.size();
    res.anchors = anchors;
    std::set<std::string> fills;
    for (const SvgShape& s : shapes) fills.insert(s.fill);
    res.colors = (long long)fills.size();
    res.palette_size = in.n_ink;
    res.seconds = clock_seconds() - in.t0;
    res.stats = nlohmann::ordered_json::object();
    res.stats["quantize"] = in.t_quant - in.t0;
    res.stats["cleanup"] = in.t_clean - in.t_quant;
    res.stats["trace"] = t_trace - in.t_clean;
    res.stats["upscale"] = in.factor;
    res.stats["repaired"] = loop.repaired;
    res.shapes = std::move(shapes);
    return res;
}

TraceResult trace_image(const ImageF& rgba) {
    TraceOptions opt;
    return trace_image(rgba, opt, TracePasses{});
}

namespace {

TraceResult trace_picture(const ImageF& picture, ImageF* owned, TraceOptions& options, const TracePasses& passes);

}  // namespace

TraceResult trace_image(const ImageF& rgba, TraceOptions& options) { return trace_image(rgba, options, TracePasses{}); }

TraceResult trace_image(const ImageF& picture, TraceOptions& options, const TracePasses& passes) {
    return trace_picture(picture, nullptr, options, passes);
}

TraceResult trace_image(ImageF&& picture, TraceOptions& options) {
    ImageF owned = std::move(picture);
    picture = ImageF();  // the move leaves the sizes behind
    return trace_picture(owned, &owned, options, TracePasses{});
}

namespace {

// `owned`, when given, is `picture` itself, freed once it has been read.
TraceResult trace_picture(const ImageF& picture, ImageF* owned, TraceOptions& options, const TracePasses& passes) {
    // Ctrl+C ends the trace: every parallel loop of it looks at the flag.
    const core::InterruptibleScope interruptible;
    TraceOptions& opt = options.validate();
    const double t0 = clock_seconds();
    if (picture.channels() != 4) throw core::ValueError("trace_image needs an RGBA picture (4 channels)");
    const std::int64_t h0 = picture.height(), w0 = picture.width();

    // Denoising makes a new picture; the caller's stays as it is (unless it
    // was handed over). The enlargement hands over its rows as they are made.
    ImageF denoised;
    const ImageF* rgba = &picture;
    // The trace ends at its next look at the interrupt flag once Ctrl+C
    // came: between passes, and inside the long loops of each.
    core::check_interrupt();
    if (opt.denoise > 0.0) {
        denoised = owned ? denoise(std::move(*owned), opt.denoise) : denoise(*rgba, opt.denoise);
        rgba = &denoised;
        if (owned) *owned = ImageF();
    }
    const int factor = upscale_factor(opt, std::max(h0, w0));
    const int h = factor > 1 ? upscaled_length(rgba->height(), factor) : rgba->height();
    const int w = factor > 1 ? upscaled_length(rgba->width(), factor) : rgba->width();
    const std::size_t n_px = (std::size_t)h * (std::size_t)w;

    constexpr std::size_t PIXEL_GRAIN = 16384;  // pixels per piece of the per-pixel loops run side by side

    // Opacity, the colour picture, the transparent pixels (only without the
    // white paper) and the pixels that may shape the palette (the others).
    const bool white = opt.background == "white";
    // The flattening below writes every value of the three, so they are
    // left unset here (and their fresh pages are first touched by the
    // threads that fill them).
    ImageF col(h, w, 3, raster::unfilled);
    Mask valid(h, w, 1, raster::unfilled), transparent;
    if (!white) transparent = Mask(h, w, 1, raster::unfilled);
    std::atomic<bool> any_transparent{false};
    // Pixels [i0, i1) of the picture, their RGBA values at px.
    auto flatten = [&](std::size_t i0, std::size_t i1, const float* px) {
        bool seen = false;
        std::size_t i = i0;
        if (white) {
            // One pixel per four-float vector, every lane doing the scalar
            // operations. Its store runs one float into the next pixel's
            // colour, which that pixel's store writes again; the last pixel
            // of the range goes the scalar way below.
            typedef float f4 __attribute__((vector_size(16)));
            const f4 full = {1.0f, 1.0f, 1.0f, 1.0f}, top = {255.0f, 255.0f, 255.0f, 255.0f};
            for (; i + 1 < i1; ++i, px += 4) {
                f4 p;
                std::memcpy(&p, px, sizeof p);
                const float a1 = px[3] / 255.0f;
                const f4 a = {a1, a1, a1, a1};
                const f4 paper = top * (full - a);
                const f4 out = p * a + paper;
                std::memcpy(col.data() + 3 * i, &out, sizeof out);
                valid[i] = 1;
            }
        }
        for (; i < i1; ++i, px += 4) {
            float* out = col.data() + 3 * i;
            const float a = px[3] / 255.0f;
            if (white) {
                const float paper = 255.0f * (1.0f - a);
                for (int k = 0; k < 3; ++k) out[k] = px[k] * a + paper;
                valid[i] = 1;
            } else {
                for (int k = 0; k < 3; ++k) out[k] = px[k];
                const bool clear = a < 0.5f;
                transparent[i] = clear ? 1 : 0;
                valid[i] = clear ? 0 : 1;
                seen = seen || clear;
            }
        }
        if (seen) any_transparent.store(true, std::memory_order_relaxed);
    };
    core::check_interrupt();
    if (factor > 1) {
        // The same flattening, done on the enlarged rows as they are made.
        if (upscale_flat(*rgba, factor, opt.antiring, white, col.data(), valid.data(),
                         white ? nullptr : transparent.data()))
            any_transparent.store(true, std::memory_order_relaxed);
    } else {
        core::parallel_blocks(n_px, PIXEL_GRAIN,
                              [&](std::size_t i0, std::size_t i1) { flatten(i0, i1, rgba->data() + 4 * i0); });
    }
    const bool has_transparency = any_transparent.load();
    denoised = ImageF();
    if (owned) *owned = ImageF();

    // Palette and labels.
    const double f2 = (double)factor * (double)factor;
    core::check_interrupt();
    const InkPalette pal = build_palette(col, valid, opt.colors, (double)std::max<std::int64_t>(opt.noise, 4) * f2,
                                         0, opt.fills, opt.fine_palette);
    valid = Mask();
    const int n_ink = (int)pal.size();
    core::check_interrupt();
    LabelImage lbl = assign_labels(col, pal);
    int n_labels = n_ink;
    if (has_transparency) {
        core::parallel_blocks(n_px, PIXEL_GRAIN, [&](std::size_t i0, std::size_t i1) {
            for (std::size_t i = i0; i < i1; ++i)
                if (transparent[i]) lbl[i] = n_ink;
        });
        n_labels = n_ink + 1;
    }
    transparent = Mask();
    const double t_quant = clock_seconds();

    // Edge mask, anti-alias resolution, the first speck pass. The label
    // colour sums of the picture are kept from the first speck pass on.
    cleanup::LabelSumCache label_sums;
    const cleanup::LabelSumCache::Use use_label_sums(label_sums, col);
    core::check_interrupt();
    const Mask edges = edge_mask(col);
    resolve_antialias_in_place(lbl, col, n_ink, 2 * factor, &edges);
    const std::int64_t fsq = (std::int64_t)factor * factor;
    core::check_interrupt();
    passes.remove_specks(lbl, n_labels, opt.noise * fsq, opt.speck_colour ? &col : nullptr, n_ink,
                         opt.detail * f2, (double)factor, DETAIL_DE);

    // The clean-up chain, in its fixed order. The soft-border merge and the
    // outline evening take one local colour range of the picture.
    cleanup::RangeCache ranges;
    const cleanup::RangeCache::Use use_ranges(ranges);
    const double scale = trace_scale(factor, h, w);
    const double s2 = scale * scale;
    const double tol = colour_tolerance(opt.colors);
    core::check_interrupt();
    passes.unify_lines(lbl, col, n_ink, opt.wisp * scale, opt.line_merge);
    core::check_interrupt();
    passes.remove_wisps(lbl, col, n_ink, opt.wisp * scale, 0.9 * tol, opt.dirt * s2, 3, opt.line_merge,
                        std::max(2.0, std::min(opt.wisp, WISP_BLEND) * scale / 1.5));
    core::check_interrupt();
    passes.merge_near_inks(lbl, col, n_ink, opt.ink_merge);
    core::check_interrupt();
    passes.split_blend_bands(lbl, col, n_ink, opt.blend_band * scale, BLEND_DE);
    core::check_interrupt();
    passes.merge_flicker(lbl, col, n_ink, opt.flicker, FLICKER_BAND * scale);
    core::check_interrupt();
    passes.merge_soft_borders(lbl, col, n_ink, SOFT_MERGE_WINDOW * scale, opt.soft_merge, SOFT_MERGE_DE,
                              SOFT_MERGE_BORDER * scale);
    core::check_interrupt();
    passes.remove_hairlines(lbl, col, n_ink, opt.hairline * scale);
    core::check_interrupt();
    passes.smooth_shading(lbl, col, n_ink, opt.shade * scale, tol, opt.shade_flat, FLAT_RADIUS * scale);
    core::check_interrupt();
    passes.even_outlines(lbl, col, n_ink, opt.even_outline * scale, EVEN_WINDOW * scale, EVEN_BORDER * scale);
    ranges = cleanup::RangeCache();  // the range is not needed after
    core::check_interrupt();
    if (opt.dust > 0.0)
        passes.remove_specks(lbl, n_labels, core::to_int64_checked(opt.dust * s2), &col, n_ink, opt.detail * f2,
                             (double)factor, DUST_DE);
    core::check_interrupt();
    if (opt.engine == "potrace") lbl = passes.smooth_labels(lbl, n_labels, opt.smoothing * scale);
    const double t_clean = clock_seconds();

    // Regions, the output scale and the region loop.
    RegionInputs rin;
    rin.opt = &opt;
    rin.col = &col;
    rin.lbl = &lbl;
    rin.n_ink = n_ink;
    rin.edges = &edges;
    rin.has_transparency = has_transparency;
    rin.scale = scale;
    core::check_interrupt();
    RegionSet regions = build_regions(rin);

    LoopInputs lin;
    lin.opt = &opt;
    lin.scale = scale;
    lin.factor = factor;
    lin.w0 = w0;
    lin.h0 = h0;
    lin.out_scale = output_scale(opt, w0, h0);
    core::check_interrupt();
    LoopOutput loop = run_region_loop(lin, std::move(regions), passes.engines);

    ResultInputs res;
    res.opt = &opt;
    res.out_scale = lin.out_scale;
    res.n_ink = n_ink;
    res.factor = factor;
    res.t0 = t0;
    res.t_quant = t_quant;
    res.t_clean = t_clean;
    core::check_interrupt();
    return finish_trace(res, std::move(loop));
}

}  // namespace

}  // namespace velkin::tracing
