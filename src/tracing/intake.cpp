#include "tracing/intake.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <vector>

#include "core/parallel.h"
#include "raster/resample.h"

namespace velkin::tracing {

using raster::Image;
using raster::ImageF;

namespace {

constexpr int DENOISE_BAND = 256;

std::uint8_t round_u8(float v) {
    float r = std::nearbyint(v);
    if (!(r > 0.0f)) return 0;
    if (r > 255.0f) return 255;
    return (std::uint8_t)r;
}

}  // namespace

ImageF denoise(const ImageF& rgba, double sigma, int radius, bool* changed) {
    if (changed) *changed = false;
    if (!(sigma > 0.0)) return rgba;
    if (radius < 1) throw core::ValueError("denoise radius must be at least 1");
    if (changed) *changed = true;
    const int h = rgba.height(), w = rgba.width();
    const int R = radius;
    const int eh = h + 2 * R, ew = w + 2 * R;

    // Colours and alpha extended by the radius, repeating the border pixels.
    Image<float> rgb(eh, ew, 3);
    Image<float> alpha(eh, ew, 1);
    core::parallel_blocks((std::size_t)eh, 16, [&](std::size_t y0, std::size_t y1) {
        for (int y = (int)y0; y < (int)y1; ++y) {
            const int sy = std::clamp(y - R, 0, h - 1);
            const float* src = rgba.row(sy);
            float* drgb = rgb.row(y);
            float* da = alpha.row(y);
            for (int x = 0; x < ew; ++x) {
                const int sx = std::clamp(x - R, 0, w - 1);
                const float* p = src + (std::size_t)sx * 4;
                drgb[x * 3 + 0] = p[0];
                drgb[x * 3 + 1] = p[1];
                drgb[x * 3 + 2] = p[2];
                da[x] = p[3] / 255.0f;
            }
        }
    });

    struct Offset {
        int dy, dx;
        float spatial;  // (dy^2 + dx^2) / s2, rounded to single precision
    };
    const double s2 = 2.0 * (R / 1.5) * (R / 1.5);
    const float r2 = (float)(2.0 * sigma * sigma);
    std::vector<Offset> offsets;
    for (int dy = -R; dy <= R; ++dy)
        for (int dx = -R; dx <= R; ++dx)
            if (dy * dy + dx * dx <= R * R + 0.5)
                offsets.push_back({dy, dx, (float)((dy * dy + dx * dx) / s2)});

    // Rows are independent: each block of rows sums its own pixels over the
    // offsets in their order, in bands that stay in cache.
    ImageF out = rgba;
    core::parallel_blocks((std::size_t)h, 8, [&](std::size_t b0, std::size_t b1) {
        std::vector<float> acc, wsum;
        for (int y0 = (int)b0; y0 < (int)b1; y0 += DENOISE_BAND) {
            const int y1 = std::min((int)b1, y0 + DENOISE_BAND);
            const std::size_t n = (std::size_t)(y1 - y0) * w;
            acc.assign(n * 3, 0.0f);
            wsum.assign(n, 0.0f);
            for (const Offset& o : offsets) {
                for (int y = y0; y < y1; ++y) {
                    const float* me = rgb.row(y + R) + (std::size_t)R * 3;
                    const float* nb = rgb.row(y + R + o.dy) + (std::size_t)(R + o.dx) * 3;
                    const float* na = alpha.row(y + R + o.dy) + (R + o.dx);
                    float* a = &acc[(std::size_t)(y - y0) * w * 3];
                    float* ws = &wsum[(std::size_t)(y - y0) * w];
                    for (int x = 0; x < w; ++x) {
                        const float d0 = nb[x * 3] - me[x * 3];
                        const float d1 = nb[x * 3 + 1] - me[x * 3 + 1];
                        const float d2 = nb[x * 3 + 2] - me[x * 3 + 2];
                        const float D = d0 * d0 + d1 * d1 + d2 * d2;
                        float wgt = std::exp(-o.spatial - D / r2);
                        wgt = wgt * na[x];
                        a[x * 3] += wgt * nb[x * 3];
                        a[x * 3 + 1] += wgt * nb[x * 3 + 1];
                        a[x * 3 + 2] += wgt * nb[x * 3 + 2];
                        ws[x] += wgt;
                    }
                }
            }
            for (int y = y0; y < y1; ++y) {
                float* dst = out.row(y);
                const float* a = &acc[(std::size_t)(y - y0) * w * 3];
                const float* ws = &wsum[(std::size_t)(y - y0) * w];
                for (int x = 0; x < w; ++x) {
                    if (ws[x] > 1e-06f) {
                        dst[x * 4] = a[x * 3] / ws[x];
                        dst[x * 4 + 1] = a[x * 3 + 1] / ws[x];
                        dst[x * 4 + 2] = a[x * 3 + 2] / ws[x];
                    }
                }
            }
        }
    });
    return out;
}

int upscaled_length(int n, int factor) {
    if (factor < 1) throw core::ValueError("enlargement factor must be at least 1");
    return (int)Image<float>::checked_size(n, factor, 1);
}

void upscale_rows(const ImageF& rgba, int factor, bool antiring,
                  const std::function<void(int, int, const float*)>& sink) {
    if (factor < 1) throw core::ValueError("enlargement factor must be at least 1");
    const int h = rgba.height(), w = rgba.width();
    // Rounded, premultiplied 8-bit source.
    Image<std::uint8_t> src(h, w, 4);
    core::parallel_blocks(rgba.pixels(), 16384, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) {
            const float* p = &rgba[i * 4];
            std::uint8_t* q = &src[i * 4];
            const std::uint8_t a = round_u8(p[3]);
            for (int k = 0; k < 3; ++k) {
                const int c = round_u8(p[k]);
                q[k] = (std::uint8_t)std::nearbyint(c * a / 255.0);
            }
            q[3] = a;
        }
    });
    const int oh = upscaled_length(h, factor);
    const int ow = upscaled_length(w, factor);
    const raster::RowResampler resampler(src, ow, oh, raster::ResampleFilter::Bicubic);

    // With antiring: the per-channel range of each 2 x 2 source block (the
    // last row and column repeat), gathered to the output through the block
    // index of each output row and column.
    Image<std::uint8_t> lo, hi;
    auto block = [factor](int i, int n) {
        const int v = (int)std::floor((i + 0.5) / factor - 0.5);
        return std::clamp(v, 0, n - 1);
    };
    std::vector<int> xs;
    if (antiring) {
        lo = Image<std::uint8_t>(h, w, 4);
        hi = Image<std::uint8_t>(h, w, 4);
        core::parallel_blocks((std::size_t)h, 16, [&](std::size_t y0, std::size_t y1) {
            for (int y = (int)y0; y < (int)y1; ++y) {
                const int y2 = std::min(y + 1, h - 1);
                for (int x = 0; x < w; ++x) {
                    const int x2 = std::min(x + 1, w - 1);
                    for (int k = 0; k < 4; ++k) {
                        const std::uint8_t a = src(y, x, k), b = src(y2, x, k), c = src(y, x2, k),
                                           d = src(y2, x2, k);
                        lo(y, x, k) = std::min(std::min(a, b), std::min(c, d));
                        hi(y, x, k) = std::max(std::max(a, b), std::max(c, d));
                    }
                }
            }
        });
        xs.resize(ow);
        for (int j = 0; j < ow; ++j) xs[j] = block(j, w);
    }

    // Blocks of output rows side by side, each row resampled, limited, back
    // to straight colours (255 c / a for the partly transparent pixels) and
    // handed over.
    const std::size_t rowlen = (std::size_t)ow * 4;
    core::parallel_blocks((std::size_t)oh, 16, [&](std::size_t b0, std::size_t b1) {
        std::vector<std::uint8_t> im(rowlen);
        std::vector<float> out(rowlen);
        resampler.rows((int)b0, (int)b1, [&](int i, const std::uint8_t* made) {
            std::copy(made, made + rowlen, im.begin());
            std::uint8_t* row = im.data();
            if (antiring) {
                const int ys = block(i, h);
                const std::uint8_t* lrow = lo.row(ys);
                const std::uint8_t* hrow = hi.row(ys);
                for (int j = 0; j < ow; ++j) {
                    const std::size_t s = (std::size_t)xs[j] * 4;
                    for (int k = 0; k < 4; ++k) {
                        std::uint8_t& v = row[(std::size_t)j * 4 + k];
                        v = std::clamp(v, lrow[s + k], hrow[s + k]);
                    }
                }
            }
            float* q = out.data();
            for (int j = 0; j < ow; ++j, q += 4) {
                const std::uint8_t* p = row + (std::size_t)j * 4;
                const int a = p[3];
                for (int k = 0; k < 3; ++k) {
                    int c = p[k];
                    if (a > 0 && a < 255) c = std::min(255, (255 * c) / a);
                    q[k] = (float)c;
                }
                q[3] = (float)a;
            }
            sink(i, i + 1, out.data());
        });
    });
}

ImageF upscale(const ImageF& rgba, int factor, bool antiring) {
    if (factor < 1) throw core::ValueError("enlargement factor must be at least 1");
    ImageF out(upscaled_length(rgba.height(), factor), upscaled_length(rgba.width(), factor), 4);
    upscale_rows(rgba, factor, antiring, [&](int r0, int r1, const float* rows) {
        std::copy(rows, rows + (std::size_t)(r1 - r0) * out.width() * 4, out.row(r0));
    });
    return out;
}

double artboard_scale(std::int64_t w, std::int64_t h, double min_mp) {
    const double target = min_mp * 1000000.0;
    if (min_mp <= 0.0) return 1.0;
    if (w < 1 || h < 1) throw core::ValueError("artboard_scale needs a picture of at least 1 x 1");
    if ((double)(w * h) >= target) return 1.0;
    const std::int64_t g = std::gcd(w, h);
    const std::int64_t uw = w / g, uh = h / g;
    const double kf = std::ceil(std::sqrt(target / (double)(uw * uh)));
    const std::int64_t k = (std::int64_t)kf;
    if ((double)(k * k * uw * uh) <= 1.25 * target) return (double)(k * uw) / (double)w;
    const std::int64_t W = (std::int64_t)std::ceil(std::sqrt(target * (double)w / (double)h));
    return (double)W / (double)w;
}

}  // namespace velkin::tracing
