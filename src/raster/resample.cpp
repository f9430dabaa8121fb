#include "raster/resample.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace velkin::raster {

namespace {

constexpr double PI = 3.14159265358979323846;

double bicubic(double x) {
    constexpr double a = -0.5;
    x = std::fabs(x);
    if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
    if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
    return 0.0;
}

double sinc(double x) {
    if (x == 0.0) return 1.0;
    x *= PI;
    return std::sin(x) / x;
}

double lanczos3(double x) {
    if (x <= -3.0 || x >= 3.0) return 0.0;
    return sinc(x) * sinc(x / 3.0);
}

// For each output coordinate: the first source index and its weights.
struct Taps {
    std::vector<int> first;
    std::vector<int> count;
    std::vector<double> weights;  // `stride` per output coordinate
    int stride = 0;
};

Taps make_taps(int in_size, int out_size, ResampleFilter filter) {
    const double support0 = filter == ResampleFilter::Bicubic ? 2.0 : 3.0;
    double (*kernel)(double) = filter == ResampleFilter::Bicubic ? bicubic : lanczos3;
    const double scale = double(in_size) / double(out_size);
    const double fscale = std::max(scale, 1.0);
    const double support = support0 * fscale;
    Taps t;
    t.stride = int(std::ceil(support)) * 2 + 1;
    t.first.resize(out_size);
    t.count.resize(out_size);
    t.weights.assign((std::size_t)out_size * t.stride, 0.0);
    for (int i = 0; i < out_size; ++i) {
        const double centre = (i + 0.5) * scale;
        int lo = std::max(0, int(std::floor(centre - support + 0.5)));
        int hi = std::min(in_size, int(std::floor(centre + support + 0.5)));
        hi = std::min(hi, lo + t.stride);
        double* w = &t.weights[(std::size_t)i * t.stride];
        double sum = 0.0;
        for (int j = lo; j < hi; ++j) {
            w[j - lo] = kernel((j + 0.5 - centre) / fscale);
            sum += w[j - lo];
        }
        if (sum != 0.0)
            for (int j = 0; j < hi - lo; ++j) w[j] /= sum;
        t.first[i] = lo;
        t.count[i] = hi - lo;
    }
    return t;
}

std::uint8_t to_u8(double v) {
    v = std::nearbyint(v);
    if (!(v > 0.0)) return 0;
    if (v > 255.0) return 255;
    return (std::uint8_t)v;
}

}  // namespace

Image<std::uint8_t> resample(const Image<std::uint8_t>& src, int out_width, int out_height,
                             ResampleFilter filter) {
    if (out_width < 1 || out_height < 1 || src.empty())
        throw core::ValueError("resample needs a non-empty picture and a size of at least 1 x 1");
    const int ch = src.channels();
    const int h = src.height(), w = src.width();
    const Taps tx = make_taps(w, out_width, filter);
    const Taps ty = make_taps(h, out_height, filter);

    // Horizontal pass into floats, then vertical pass with the final rounding.
    Image<float> mid(h, out_width, ch);
    std::vector<double> acc(ch);
    for (int r = 0; r < h; ++r) {
        const std::uint8_t* in = src.row(r);
        float* out = mid.row(r);
        for (int i = 0; i < out_width; ++i) {
            std::fill(acc.begin(), acc.end(), 0.0);
            const double* wt = &tx.weights[(std::size_t)i * tx.stride];
            const std::uint8_t* p = in + (std::size_t)tx.first[i] * ch;
            for (int j = 0; j < tx.count[i]; ++j, p += ch)
                for (int k = 0; k < ch; ++k) acc[k] += wt[j] * p[k];
            for (int k = 0; k < ch; ++k) out[(std::size_t)i * ch + k] = (float)acc[k];
        }
    }
    Image<std::uint8_t> dst(out_height, out_width, ch);
    const std::size_t rowlen = (std::size_t)out_width * ch;
    std::vector<double> line(rowlen);
    for (int i = 0; i < out_height; ++i) {
        std::fill(line.begin(), line.end(), 0.0);
        const double* wt = &ty.weights[(std::size_t)i * ty.stride];
        for (int j = 0; j < ty.count[i]; ++j) {
            const float* p = mid.row(ty.first[i] + j);
            const double wj = wt[j];
            for (std::size_t x = 0; x < rowlen; ++x) line[x] += wj * p[x];
        }
        std::uint8_t* out = dst.row(i);
        for (std::size_t x = 0; x < rowlen; ++x) out[x] = to_u8(line[x]);
    }
    return dst;
}

}  // namespace velkin::raster
