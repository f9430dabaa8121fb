// Draws samples/sample.png, the flat icon the README's run command converts:
// a rounded blue tile with a white disc, an orange star and a dark bar,
// anti-aliased by 4 x 4 supersampling.
// Build: g++ -std=c++20 -O2 -Isrc samples/draw_sample.cpp build/libvelkin_imageio.a
//        build/libvelkin_raster.a build/libvelkin_core.a -lpng -lz -ljpeg -ltiff -lgif
//        -lwebpdemux -lwebpmux -lwebp -llcms2 -o /tmp/draw_sample && /tmp/draw_sample samples/sample.png
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "imageio/encode.h"

namespace {

struct Rgb {
    double r, g, b;
};

bool in_rounded_box(double x, double y, double x0, double y0, double x1, double y1, double rr) {
    if (x < x0 || x > x1 || y < y0 || y > y1) return false;
    const double cx = std::clamp(x, x0 + rr, x1 - rr), cy = std::clamp(y, y0 + rr, y1 - rr);
    return std::hypot(x - cx, y - cy) <= rr;
}

bool in_star(double x, double y, double cx, double cy, double r_out, double r_in) {
    // Five-pointed star as a polygon, even-odd test.
    const double pi = 3.14159265358979323846;
    double px[10], py[10];
    for (int i = 0; i < 10; ++i) {
        const double a = -pi / 2 + i * pi / 5;
        const double r = (i % 2) ? r_in : r_out;
        px[i] = cx + r * std::cos(a);
        py[i] = cy + r * std::sin(a);
    }
    bool inside = false;
    for (int i = 0, j = 9; i < 10; j = i++)
        if ((py[i] > y) != (py[j] > y) && x < (px[j] - px[i]) * (y - py[i]) / (py[j] - py[i]) + px[i])
            inside = !inside;
    return inside;
}

Rgb colour_at(double x, double y) {
    Rgb c{255, 255, 255};
    if (in_rounded_box(x, y, 32, 32, 480, 480, 72)) c = {36, 99, 235};
    if (std::hypot(x - 256, y - 228) <= 150) c = {255, 255, 255};
    if (in_star(x, y, 256, 228, 120, 50)) c = {249, 115, 22};
    if (in_rounded_box(x, y, 136, 400, 376, 436, 18)) c = {15, 23, 42};
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    const char* out = argc > 1 ? argv[1] : "sample.png";
    const int size = 512, ss = 4;
    velkin::raster::Image<std::uint8_t> img(size, size, 3);
    for (int r = 0; r < size; ++r)
        for (int c = 0; c < size; ++c) {
            double acc[3] = {0, 0, 0};
            for (int i = 0; i < ss; ++i)
                for (int j = 0; j < ss; ++j) {
                    const Rgb p = colour_at(c + (j + 0.5) / ss, r + (i + 0.5) / ss);
                    acc[0] += p.r;
                    acc[1] += p.g;
                    acc[2] += p.b;
                }
            for (int k = 0; k < 3; ++k) img(r, c, k) = (std::uint8_t)std::nearbyint(acc[k] / (ss * ss));
        }
    const auto bytes = velkin::imageio::encode_png(img);
    std::ofstream(out, std::ios::binary).write((const char*)bytes.data(), (std::streamsize)bytes.size());
    std::printf("wrote %s (%zu bytes)\n", out, bytes.size());
    return 0;
}
