// The trace of one picture: options, intake, palette and labels, the fixed
// chain of label clean-up passes, region building, the region loop and the
// result with its SVG text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/shapes.h"
#include "raster/image.h"
#include "tracing/options.h"
#include "tracing/palette/labels.h"
#include "tracing/region_loop.h"
#include "tracing/result.h"

namespace velkin::tracing {

// The label-image passes of the trace, in the order the trace calls them,
// replaceable for tests; the defaults are the real passes. Each edits the
// label image in place (the return value says whether it changed; the
// trace does not use it).
struct TracePasses {
    using Picture = raster::ImageF;
    std::function<bool(LabelImage&, int, std::int64_t, const Picture*, std::optional<int>, double, double, double)>
        remove_specks;
    std::function<bool(LabelImage&, const Picture&, int, double, double)> unify_lines;
    std::function<bool(LabelImage&, const Picture&, int, double, double, double, int, double, std::optional<double>)>
        remove_wisps;
    std::function<bool(LabelImage&, const Picture&, int, double)> merge_near_inks;
    std::function<bool(LabelImage&, const Picture&, int, double, double)> split_blend_bands;
    std::function<bool(LabelImage&, const Picture&, int, double, double)> merge_flicker;
    std::function<bool(LabelImage&, const Picture&, int, double, double, double, double)> merge_soft_borders;
    std::function<bool(LabelImage&, const Picture&, int, double)> remove_hairlines;
    std::function<bool(LabelImage&, const Picture&, int, double, double, double, double)> smooth_shading;
    std::function<bool(LabelImage&, const Picture&, int, double, double, double)> even_outlines;
    std::function<LabelImage(const LabelImage&, int, double)> smooth_labels;
    TraceEngines engines;

    TracePasses();  // the real passes
};

// Traces an RGBA picture (float32, height x width x 4, straight colour,
// 0..255). `options` is validated in place first (its clamped values stay
// with the caller); without options the defaults are used. The picture is
// never modified. Errors of any stage pass to the caller; a picture that is
// not four-channel: ValueError.
TraceResult trace_image(const raster::ImageF& rgba, TraceOptions& options);
TraceResult trace_image(const raster::ImageF& rgba);
// The same with the passes given.
TraceResult trace_image(const raster::ImageF& rgba, TraceOptions& options, const TracePasses& passes);
// The same, taking the picture over: its memory (16 bytes a pixel) is freed
// as soon as the trace has read it, before the clean-up passes run. On
// return `rgba` is empty.
TraceResult trace_image(raster::ImageF&& rgba, TraceOptions& options);

// The enlargement factor of a picture whose longer side is `longer`.
// upscale_small with longer == 0: ZeroDivisionError.
int upscale_factor(const TraceOptions& opt, std::int64_t longer);

// The trace scale: max(factor, longer side after enlargement / 1250), the
// longer side counted as at most four times the shorter one, so that the
// passes' widths and areas of a long strip stay within its height (the
// same for every picture of up to 4:1); then at most an eighth of the
// shorter side but at least 1 (which leaves every picture alone whose
// shorter side is 8 source pixels or more).
double trace_scale(int factor, std::int64_t h, std::int64_t w);

// The colour-count tolerance of the clean-up passes:
// 3 + 20 (1 - (colors - 1) / 99).
double colour_tolerance(std::int64_t colors);

// The longest artboard side that `size` reaches: every coordinate is written
// as whole hundredths made from a float64 product, and whole numbers stay
// exact in a float64 only up to 2^53, so 100 x the side must not pass it.
// A larger `size` is traced at this one (validation gives `size` no upper
// bound; the clamp lives here, where the factor is made).
inline constexpr std::int64_t MAX_SIZE = (std::int64_t{1} << 53) / 100;  // 90071992547409

// Output units per picture pixel: min(size, MAX_SIZE) / max(w0, h0) when
// size is set, else artboard_scale(w0, h0, artboard_mp).
double output_scale(const TraceOptions& opt, std::int64_t w0, std::int64_t h0);

// The final stage of a trace: edge alignment (contour engine, align_edges
// > 0, no shared-border mode), pruning, the counts, the SVG text and the
// statistics. Clock readings are in seconds of a monotonic clock.
struct ResultInputs {
    const TraceOptions* opt = nullptr;
    double out_scale = 1.0;
    std::int64_t n_ink = 1;
    int factor = 1;
    double t0 = 0.0, t_quant = 0.0, t_clean = 0.0;
};
TraceResult finish_trace(const ResultInputs& in, LoopOutput loop);

// Seconds of the monotonic clock the trace reads.
double clock_seconds();

}  // namespace velkin::tracing
