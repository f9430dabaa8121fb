// Gaussian and moving-average filters (the rank filters are in rankfilter.cpp).
#include "raster/filters.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "core/numeric.h"

namespace velkin::raster {

namespace {

constexpr double SIGMA_EPS = 1e-15;  // at or below: no filtering (scipy skips the axis)
constexpr int MAX_RADIUS = 1 << 27;
constexpr long long FOLD_MIN_WORK = 1 << 16;

inline int floor_mod(long long t, int n) {
    long long m = t % n;
    return (int)(m < 0 ? m + n : m);
}

// How one line of n samples is filtered by a symmetric kernel of radius r.
// Direct: the line extended by r samples at each end as the border mode
// says (periodically, or by clamping, however far), then scipy's symmetric
// sum, so the result is scipy's to the last bit. Folded, only when the kernel
// is longer than the line and the direct sums would cost more than
// FOLD_MIN_WORK multiply-adds per line: the weights of all taps that reach
// the same sample are added up first, so the cost is n x n.
struct LinePlan {
    int n = 0;
    int r = 0;
    BorderMode mode = BorderMode::Constant;
    const std::vector<double>* w = nullptr;  // 2r + 1 weights, w[r + k] for offset k
    bool folded = false;
    std::vector<double> ring;    // Wrap, folded: ring[m] = weight of sample (i + m) mod n
    std::vector<double> prefix;  // Nearest, folded: prefix[t] = sum of w[0 .. t)

    LinePlan(int n_, const std::vector<double>& weights, BorderMode mode_)
        : n(n_), r((int)(weights.size() / 2)), mode(mode_), w(&weights) {
        folded = n > 0 && r >= n && (long long)n * (r + 1) > FOLD_MIN_WORK;
        if (!folded) return;
        if (mode == BorderMode::Wrap) {
            ring.assign(n, 0.0);
            for (int k = -r; k <= r; ++k) ring[floor_mod(k, n)] += weights[r + k];
        } else if (mode == BorderMode::Nearest) {
            prefix.assign(2 * (std::size_t)r + 2, 0.0);
            for (int s = 0; s <= 2 * r; ++s) prefix[s + 1] = prefix[s] + weights[s];
        }
    }

    // Direct plan: the sample at extended position t, or -1 for a zero
    // beyond the ends (Constant).
    int source(long long t) const {
        if (t >= 0 && t < n) return (int)t;
        switch (mode) {
            case BorderMode::Constant: return -1;
            case BorderMode::Nearest: return t < 0 ? 0 : n - 1;
            case BorderMode::Wrap: return floor_mod(t, n);
        }
        return -1;
    }

    // Folded plan: the total weight with which sample j enters output i.
    double weight(int i, int j) const {
        const std::vector<double>& wt = *w;
        switch (mode) {
            case BorderMode::Wrap: return ring[floor_mod((long long)j - i, n)];
            case BorderMode::Constant: return wt[r + j - i];
            case BorderMode::Nearest:
                if (n == 1) return prefix[2 * r + 1];
                if (j == 0) return prefix[r - i + 1];
                if (j == n - 1) return prefix[2 * r + 1] - prefix[r + n - 1 - i];
                return wt[r + j - i];
        }
        return 0.0;
    }
};

template <class T>
inline double sample(T v) {
    if constexpr (std::is_same_v<T, std::uint8_t>)
        return v ? 1.0 : 0.0;
    else
        return (double)v;
}

// Two doubles per vector (the SSE2 baseline). Every lane does exactly the
// scalar operations in the scalar order, so the sums stay bit-identical.
typedef double V2 __attribute__((vector_size(16)));
typedef float V2F __attribute__((vector_size(8)));

inline V2 load2(const double* p) {
    V2 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline V2 load2(const float* p) {
    V2F f;
    std::memcpy(&f, p, sizeof f);
    return __builtin_convertvector(f, V2);
}
// Mask samples: 0 is 0.0, anything else 1.0.
struct MaskValues {
    double v[256];
    constexpr MaskValues() : v{} {
        for (int i = 1; i < 256; ++i) v[i] = 1.0;
    }
};
constexpr MaskValues MASK_VALUES;
inline V2 load2(const std::uint8_t* p) { return V2{MASK_VALUES.v[p[0]], MASK_VALUES.v[p[1]]}; }
inline void store2(double* p, V2 v) { std::memcpy(p, &v, sizeof v); }
inline void store2(float* p, V2 v) {
    const V2F f = __builtin_convertvector(v, V2F);
    std::memcpy(p, &f, sizeof f);
}

constexpr int BLOCK = 16;  // outputs kept in registers across all taps

// out[c] = mid[c] w0 + sum over k = r..1 of (lo[k][c] + hi[k][c]) w[k] for
// c in [0, len): the symmetric sum, column blocks held in registers while
// all the taps go by. lo[k] and hi[k] point at the samples k before and
// after (already offset to the output's first sample).
template <class In, class Out>
void symmetric_sum(const In* mid, const In* const* lo, const In* const* hi, const double* wk, int r,
                   std::size_t len, Out* out) {
    const double w0 = wk[0];
    const V2 w0v = {w0, w0};
    std::size_t c = 0;
    for (; c + BLOCK <= len; c += BLOCK) {
        V2 a[BLOCK / 2];
#pragma GCC unroll 8
        for (int j = 0; j < BLOCK / 2; ++j) a[j] = load2(mid + c + 2 * j) * w0v;
        for (int k = r; k >= 1; --k) {
            const V2 wv = {wk[k], wk[k]};
            const In* l = lo[k] + c;
            const In* h = hi[k] + c;
#pragma GCC unroll 8
            for (int j = 0; j < BLOCK / 2; ++j) a[j] += (load2(l + 2 * j) + load2(h + 2 * j)) * wv;
        }
#pragma GCC unroll 8
        for (int j = 0; j < BLOCK / 2; ++j) store2(out + c + 2 * j, a[j]);
    }
    for (; c < len; ++c) {
        double a = sample(mid[c]) * w0;
        for (int k = r; k >= 1; --k) a += (sample(lo[k][c]) + sample(hi[k][c])) * wk[k];
        out[c] = (Out)a;
    }
}

// Filters one line held in `line` (n doubles) into `res` (n doubles);
// `ext` and `taps` are scratch.
void filter_line(const LinePlan& p, const double* line, double* __restrict res, std::vector<double>& ext,
                 std::vector<const double*>& taps) {
    const int n = p.n, r = p.r;
    const std::vector<double>& w = *p.w;
    if (p.folded) {
        for (int i = 0; i < n; ++i) {
            double acc = 0.0;
            for (int j = 0; j < n; ++j) acc += line[j] * p.weight(i, j);
            res[i] = acc;
        }
        return;
    }
    ext.resize((std::size_t)n + 2 * (std::size_t)r);
    double* e = ext.data() + r;  // e[t] for -r <= t < n + r
    for (int t = -r; t < n + r; ++t) {
        int s = p.source(t);
        e[t] = s < 0 ? 0.0 : line[s];
    }
    taps.resize(2 * ((std::size_t)r + 1));
    const double** lo = taps.data();
    const double** hi = taps.data() + r + 1;
    for (int k = 1; k <= r; ++k) {
        lo[k] = e - k;
        hi[k] = e + k;
    }
    symmetric_sum(e, lo, hi, w.data() + r, r, (std::size_t)n, res);
}

// Vertical pass: out row i from the input rows around it, all L = W x C
// elements of a row at once (row-major friendly).
template <class In, class Out>
void vertical_pass(const Image<In>& in, Image<Out>& out, const LinePlan& p) {
    const int h = in.height();
    const std::size_t len = (std::size_t)in.width() * in.channels();
    const int r = p.r;
    const std::vector<double>& w = *p.w;
    if (p.folded) {
        std::vector<double> acc(len);
        for (int i = 0; i < h; ++i) {
            double* __restrict a = acc.data();
            std::fill(acc.begin(), acc.end(), 0.0);
            for (int j = 0; j < h; ++j) {
                const double wt = p.weight(i, j);
                const In* src = in.row(j);
                for (std::size_t c = 0; c < len; ++c) a[c] += sample(src[c]) * wt;
            }
            Out* dst = out.row(i);
            for (std::size_t c = 0; c < len; ++c) dst[c] = (Out)a[c];
        }
        return;
    }
    std::vector<In> zero(len, In{});
    auto row_of = [&](int s) -> const In* { return s < 0 ? zero.data() : in.row(s); };
    std::vector<const In*> taps(2 * ((std::size_t)r + 1));
    const In** lo = taps.data();
    const In** hi = taps.data() + r + 1;
    for (int i = 0; i < h; ++i) {
        for (int k = 1; k <= r; ++k) {
            lo[k] = row_of(p.source((long long)i - k));
            hi[k] = row_of(p.source((long long)i + k));
        }
        symmetric_sum(in.row(i), lo, hi, w.data() + r, r, len, out.row(i));
    }
}

// Horizontal pass, in place: each row and channel gathered into a line.
template <class Out>
void horizontal_pass(Image<Out>& img, const LinePlan& p) {
    const int h = img.height(), wd = img.width(), ch = img.channels();
    std::vector<double> line(wd), res(wd), ext;
    std::vector<const double*> taps;
    for (int i = 0; i < h; ++i) {
        Out* row = img.row(i);
        for (int k = 0; k < ch; ++k) {
            for (int c = 0; c < wd; ++c) line[c] = (double)row[(std::size_t)c * ch + k];
            filter_line(p, line.data(), res.data(), ext, taps);
            for (int c = 0; c < wd; ++c) row[(std::size_t)c * ch + k] = (Out)res[c];
        }
    }
}

template <class In, class Out>
void gaussian_2d(const Image<In>& in, Image<Out>& out, double sigma, BorderMode mode) {
    if (!(sigma > SIGMA_EPS)) {
        (void)gaussian_radius(sigma);  // rejects negative and NaN
        Image<Out> copy(in.height(), in.width(), in.channels());
        for (std::size_t i = 0; i < in.size(); ++i) copy[i] = (Out)sample(in[i]);
        out = std::move(copy);
        return;
    }
    const std::vector<double> w = gaussian_kernel(sigma);
    // The vertical pass cannot write over its own input.
    const bool alias = (const void*)&in == (const void*)&out;
    Image<Out> tmp;
    Image<Out>& dst = alias ? tmp : out;
    if (dst.height() != in.height() || dst.width() != in.width() || dst.channels() != in.channels())
        dst = Image<Out>(in.height(), in.width(), in.channels());
    if (in.height() == 0 || in.width() == 0) {
        if (alias) out = std::move(tmp);
        return;
    }
    vertical_pass(in, dst, LinePlan(in.height(), w, mode));
    horizontal_pass(dst, LinePlan(in.width(), w, mode));
    if (alias) out = std::move(tmp);
}

}  // namespace

// ---------------------------------------------------------------- Gaussian

int gaussian_radius(double sigma) {
    if (!std::isfinite(sigma) || sigma < 0.0) throw core::ValueError("Gaussian sigma must be a finite number >= 0");
    const double t = 4.0 * sigma + 0.5;
    if (!(t < (double)MAX_RADIUS)) throw core::MemoryError("Gaussian kernel too long");
    return (int)t;
}

std::vector<double> gaussian_kernel(double sigma) {
    const int r = gaussian_radius(sigma);
    if (!(sigma > 0.0)) throw core::ValueError("Gaussian sigma must be > 0");
    const double sigma2 = sigma * sigma;
    const double f = -0.5 / sigma2;
    std::vector<double> w(2 * (std::size_t)r + 1);
    for (int k = -r; k <= r; ++k) w[r + k] = std::exp(f * (double)((long long)k * k));
    const double sum = core::pairwise_sum(w.data(), w.size());
    for (double& v : w) v = v / sum;
    return w;
}

void gaussian_filter1d(const double* in, std::ptrdiff_t in_stride, double* out, std::ptrdiff_t out_stride,
                       int n, double sigma, BorderMode mode) {
    if (n < 0) throw core::ValueError("negative line length");
    std::vector<double> line(n), res(n), ext;
    std::vector<const double*> taps;
    for (int i = 0; i < n; ++i) line[i] = in[i * in_stride];
    if (!(sigma > SIGMA_EPS)) {
        (void)gaussian_radius(sigma);
        for (int i = 0; i < n; ++i) out[i * out_stride] = line[i];
        return;
    }
    const std::vector<double> w = gaussian_kernel(sigma);
    if (n == 0) return;
    filter_line(LinePlan(n, w, mode), line.data(), res.data(), ext, taps);
    for (int i = 0; i < n; ++i) out[i * out_stride] = res[i];
}

std::vector<double> gaussian_filter1d(const std::vector<double>& x, double sigma, BorderMode mode) {
    if (x.size() > (std::size_t)std::numeric_limits<int>::max()) throw core::MemoryError("line too long");
    std::vector<double> out(x.size());
    gaussian_filter1d(x.data(), 1, out.data(), 1, (int)x.size(), sigma, mode);
    return out;
}

std::vector<Point> gaussian_filter1d(const std::vector<Point>& chain, double sigma, BorderMode mode) {
    if (chain.size() > (std::size_t)std::numeric_limits<int>::max()) throw core::MemoryError("chain too long");
    static_assert(sizeof(Point) == 2 * sizeof(double) && std::is_standard_layout_v<Point>);
    std::vector<Point> out(chain.size());
    const int n = (int)chain.size();
    std::vector<double> x(n), y(n);
    for (int i = 0; i < n; ++i) {
        x[i] = chain[i].x;
        y[i] = chain[i].y;
    }
    gaussian_filter1d(x.data(), 1, x.data(), 1, n, sigma, mode);
    gaussian_filter1d(y.data(), 1, y.data(), 1, n, sigma, mode);
    for (int i = 0; i < n; ++i) out[i] = Point{x[i], y[i]};
    return out;
}

void gaussian_filter(const ImageF& in, ImageF& out, double sigma, BorderMode mode) { gaussian_2d(in, out, sigma, mode); }
void gaussian_filter(const ImageD& in, ImageD& out, double sigma, BorderMode mode) { gaussian_2d(in, out, sigma, mode); }
void gaussian_filter(const Mask& in, ImageF& out, double sigma, BorderMode mode) { gaussian_2d(in, out, sigma, mode); }
void gaussian_filter(const Mask& in, ImageD& out, double sigma, BorderMode mode) { gaussian_2d(in, out, sigma, mode); }
void gaussian_filter(const ImageF& in, ImageD& out, double sigma, BorderMode mode) { gaussian_2d(in, out, sigma, mode); }

ImageF gaussian_filter(const ImageF& in, double sigma, BorderMode mode) {
    ImageF out;
    gaussian_2d(in, out, sigma, mode);
    return out;
}

ImageD gaussian_filter(const ImageD& in, double sigma, BorderMode mode) {
    ImageD out;
    gaussian_2d(in, out, sigma, mode);
    return out;
}

// ---------------------------------------------------------- moving average

void uniform_filter1d(const double* in, std::ptrdiff_t in_stride, double* out, std::ptrdiff_t out_stride, int n,
                      int size, BorderMode mode, double cval) {
    if (size < 1) throw core::ValueError("uniform filter size must be at least 1");
    if (n < 0) throw core::ValueError("negative line length");
    if (n == 0) return;
    std::vector<double> line(n);
    for (int i = 0; i < n; ++i) line[i] = in[i * in_stride];
    auto at = [&](long long t) -> double {
        if (t >= 0 && t < n) return line[(std::size_t)t];
        switch (mode) {
            case BorderMode::Constant: return cval;
            case BorderMode::Nearest: return line[t < 0 ? 0 : n - 1];
            case BorderMode::Wrap: return line[floor_mod(t, n)];
        }
        return cval;
    };
    const long long size1 = size / 2;
    const long long size2 = (long long)size - size1 - 1;
    double tmp = 0.0;
    for (long long t = -size1; t <= size2; ++t) tmp += at(t);
    out[0] = tmp / size;
    for (long long i = 1; i < n; ++i) {
        tmp += at(i + size2) - at(i - 1 - size1);
        out[i * out_stride] = tmp / size;
    }
}

std::vector<double> uniform_filter1d(const std::vector<double>& x, int size, BorderMode mode, double cval) {
    if (x.size() > (std::size_t)std::numeric_limits<int>::max()) throw core::MemoryError("line too long");
    std::vector<double> out(x.size());
    uniform_filter1d(x.data(), 1, out.data(), 1, (int)x.size(), size, mode, cval);
    return out;
}

}  // namespace velkin::raster
