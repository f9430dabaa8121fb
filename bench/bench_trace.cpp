// One whole trace: a picture file given on the command line (or, without
// one, a drawn 1024 x 1024 flat icon) traced with the icon preset; prints the
// seconds, the paths, the anchors, the stage times and the peak memory.
//
//   bench_trace [picture] [preset] [drawing.svg]
//
// "pass NAME" lines give the seconds spent in each clean-up pass (summed
// over its calls), the rest of a stage being palette, labels and regions,
// and the process's peak resident memory when the pass last ended (the
// first pass whose peak is the final one raised it).
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "core/errors.h"
#include "core/heap.h"
#include "imageio/codec.h"
#include "tracing/tracer.h"

using namespace velkin;

namespace {

// A flat icon: a rounded blue tile on white with a yellow disc, a white ring
// inside it, a red bar and a dark triangle; edges anti-aliased by 2 x 2
// samples per pixel.
raster::ImageF drawn_icon(int n) {
    raster::ImageF out(n, n, 4, 255.0f);
    const double s = n / 1024.0;
    auto colour_at = [&](double x, double y) -> std::array<float, 3> {
        const double tx = std::max(std::abs(x - 512 * s) - 330 * s, 0.0);
        const double ty = std::max(std::abs(y - 512 * s) - 330 * s, 0.0);
        std::array<float, 3> c = {255, 255, 255};
        if (tx * tx + ty * ty <= 120 * s * 120 * s) c = {40, 90, 200};
        const double d = std::hypot(x - 430 * s, y - 420 * s);
        if (d <= 220 * s) c = {250, 200, 40};
        if (d <= 140 * s && d > 90 * s) c = {255, 255, 255};
        if (x > 300 * s && x < 760 * s && y > 690 * s && y < 760 * s) c = {220, 40, 50};
        // triangle (620, 300) (820, 640) (560, 640)
        auto side = [](double ax, double ay, double bx, double by, double px, double py) {
            return (bx - ax) * (py - ay) - (by - ay) * (px - ax);
        };
        const double e1 = side(620 * s, 300 * s, 820 * s, 640 * s, x, y);
        const double e2 = side(820 * s, 640 * s, 560 * s, 640 * s, x, y);
        const double e3 = side(560 * s, 640 * s, 620 * s, 300 * s, x, y);
        if (e1 >= 0 && e2 >= 0 && e3 >= 0) c = {30, 30, 40};
        return c;
    };
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) {
            float acc[3] = {0, 0, 0};
            for (int sy = 0; sy < 2; ++sy)
                for (int sx = 0; sx < 2; ++sx) {
                    const auto px = colour_at(c + 0.25 + 0.5 * sx, r + 0.25 + 0.5 * sy);
                    for (int k = 0; k < 3; ++k) acc[k] += px[(std::size_t)k];
                }
            for (int k = 0; k < 3; ++k) out(r, c, k) = std::nearbyint(acc[k] / 4.0f);
        }
    return out;
}

// Wraps `pass` so that its calls add their seconds to spent[name].
struct Spent {
    double seconds = 0.0;
    double cpu = 0.0;  // processor seconds of the whole process (all threads)
    double peak_mib = 0.0;
};

double process_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

double peak_mib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (double)ru.ru_maxrss / 1024.0;
}

template <class R, class... A>
void timed(std::function<R(A...)>& pass, const char* name, std::map<std::string, Spent>& spent) {
    pass = [inner = pass, name, &spent](A... a) -> R {
        const auto t0 = std::chrono::steady_clock::now();
        struct Add {
            std::chrono::steady_clock::time_point t0;
            double c0;
            Spent& to;
            ~Add() {
                to.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                to.cpu += process_cpu() - c0;
                to.peak_mib = peak_mib();
            }
        } add{t0, process_cpu(), spent[name]};
        return inner(std::forward<A>(a)...);
    };
}

}  // namespace

int main(int argc, char** argv) {
    core::keep_freed_buffers();  // as the program does
    try {
        const std::string preset = argc > 2 ? argv[2] : "icon";
        raster::ImageF pic = argc > 1 ? imageio::load_rgba(argv[1]) : drawn_icon(1024);
        tracing::TraceOptions opt = tracing::TraceOptions::for_preset(preset);
        std::printf("picture %d x %d, preset %s\n", pic.width(), pic.height(), preset.c_str());
        std::map<std::string, Spent> spent;
        tracing::TracePasses passes;
        timed(passes.remove_specks, "remove_specks", spent);
        timed(passes.unify_lines, "unify_lines", spent);
        timed(passes.remove_wisps, "remove_wisps", spent);
        timed(passes.merge_near_inks, "merge_near_inks", spent);
        timed(passes.split_blend_bands, "split_blend_bands", spent);
        timed(passes.merge_flicker, "merge_flicker", spent);
        timed(passes.merge_soft_borders, "merge_soft_borders", spent);
        timed(passes.remove_hairlines, "remove_hairlines", spent);
        timed(passes.smooth_shading, "smooth_shading", spent);
        timed(passes.even_outlines, "even_outlines", spent);
        timed(passes.smooth_labels, "smooth_labels", spent);
        const tracing::TraceResult res = tracing::trace_image(pic, opt, passes);
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        std::printf("seconds %.3f\npaths %lld\nanchors %lld\ncolors %lld\npalette %lld\n", res.seconds, res.paths,
                    res.anchors, res.colors, res.palette_size);
        std::printf("artboard %.2f x %.2f\nsvg bytes %zu\n", res.width, res.height, res.svg.size());
        for (const auto& [k, v] : res.stats.items()) std::printf("stats %s %s\n", k.c_str(), v.dump().c_str());
        for (const auto& [k, v] : spent) std::printf("pass %s %.3f s, processor %.3f s, peak %.1f MiB\n", k.c_str(), v.seconds, v.cpu,
                        v.peak_mib);
        std::printf("peak memory %.1f MiB\n", (double)ru.ru_maxrss / 1024.0);
        if (argc > 3) std::ofstream(argv[3], std::ios::binary) << res.svg;  // optional: keep the drawing
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", core::failure_message(e).c_str());
        return 1;
    }
}
