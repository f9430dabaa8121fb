// Chain smoothing. Smoothing widths are given in points; a chain whose
// points nearly coincide can ask for a kernel millions of taps long, which
// is folded onto the chain without being built.
#include "tracing/contour/smooth.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/errors.h"
#include "tracing/contour/vec2.h"

namespace velkin::tracing::contour {

namespace detail {

namespace {

// Up to this radius (or 64 line lengths, if more) the kernel is built tap
// by tap by the raster filter.
constexpr double DIRECT_RADIUS = 4096.0;
// Radii are kept exactly representable.
constexpr double MAX_RADIUS = 4503599627370496.0;  // 2^52

struct GaussSums {
    double sigma;

    double f(double k) const { return std::exp(-(k * k) / (2.0 * sigma * sigma)); }

    // Derivatives of f: f^(p)(k) = (-1/sigma)^p He_p(k / sigma) f(k).
    double d1(double k) const {
        const double x = k / sigma;
        return -(x / sigma) * f(k);
    }
    double d3(double k) const {
        const double x = k / sigma;
        return -((x * x * x - 3.0 * x) / (sigma * sigma * sigma)) * f(k);
    }
    double d5(double k) const {
        const double x = k / sigma, x2 = x * x;
        const double s2 = sigma * sigma;
        return -((x2 * x2 * x - 10.0 * x2 * x + 15.0 * x) / (s2 * s2 * sigma)) * f(k);
    }

    // The integral of f from a to b, without cancellation in the tails.
    double integral(double a, double b) const {
        const double c = sigma * std::sqrt(std::numbers::pi / 2.0);
        const double s = sigma * std::numbers::sqrt2;
        if (a >= 0.0) return c * (std::erfc(a / s) - std::erfc(b / s));
        if (b <= 0.0) return c * (std::erfc(-b / s) - std::erfc(-a / s));
        return c * (std::erf(b / s) - std::erf(a / s));
    }

    // f(a) + f(a + h) + ... + f(b), b = a + M h with M >= 0, for a step h
    // much shorter than sigma.
    double sum(double a, double b, double h) const {
        if (b < a) return 0.0;
        if (b == a) return f(a);
        const double h3 = h * h * h;
        return integral(a, b) / h + 0.5 * (f(a) + f(b)) + (h / 12.0) * (d1(b) - d1(a)) -
               (h3 / 720.0) * (d3(b) - d3(a)) + (h3 * h * h / 30240.0) * (d5(b) - d5(a));
    }
};

std::vector<double> folded(const std::vector<double>& x, double sigma, double R, raster::BorderMode mode) {
    const int n = (int)x.size();
    const GaussSums g{sigma};
    const double Z = g.sum(-R, R, 1.0);
    std::vector<double> out(n, 0.0);
    if (n == 1 || mode == raster::BorderMode::Wrap) {
        // ring[d]: the weight of all taps k = d (mod n), |k| <= R.
        std::vector<double> ring(n);
        for (int d = 0; d < n; ++d) {
            const double lmin = std::ceil((-R - d) / n), lmax = std::floor((R - d) / n);
            ring[d] = g.sum(d + lmin * n, d + lmax * n, (double)n) / Z;
        }
        for (int i = 0; i < n; ++i) {
            double acc = 0.0;
            for (int j = 0; j < n; ++j) acc += x[j] * ring[(j - i + n) % n];
            out[i] = acc;
        }
        return out;
    }
    if (mode == raster::BorderMode::Nearest) {
        for (int i = 0; i < n; ++i) {
            // The taps beyond the ends land on the end samples.
            const double w0 = g.sum((double)i, R, 1.0) / Z;
            const double wl = g.sum((double)(n - 1 - i), R, 1.0) / Z;
            double acc = x[0] * w0 + x[n - 1] * wl;
            for (int j = 1; j < n - 1; ++j) acc += x[j] * (g.f((double)(j - i)) / Z);
            out[i] = acc;
        }
        return out;
    }
    // Constant: the taps beyond the ends drop out.
    for (int i = 0; i < n; ++i) {
        double acc = 0.0;
        for (int j = 0; j < n; ++j) acc += x[j] * (g.f((double)(j - i)) / Z);
        out[i] = acc;
    }
    return out;
}

}  // namespace

std::vector<double> chain_gaussian(const std::vector<double>& x, double sigma, raster::BorderMode mode) {
    if (std::isnan(sigma)) throw core::ValueError("cannot convert float NaN to integer");
    if (!std::isfinite(sigma)) throw core::ValueError("cannot convert float infinity to integer");
    if (x.empty()) return {};
    const double n = (double)x.size();
    const double R = std::min(std::floor(4.0 * sigma + 0.5), MAX_RADIUS);
    if (!(sigma > 1e-15) || R <= std::max(DIRECT_RADIUS, 64.0 * n))
        return raster::gaussian_filter1d(x, sigma, mode);
    return folded(x, sigma, R, mode);
}

PointChain _gauss(const PointChain& Q, double sigma_pts, raster::BorderMode mode, double unshrink) {
    const std::size_t n = Q.size();
    std::vector<double> xs(n), ys(n);
    for (std::size_t i = 0; i < n; ++i) {
        xs[i] = Q[i].x;
        ys[i] = Q[i].y;
    }
    const std::vector<double> gx = chain_gaussian(xs, sigma_pts, mode);
    const std::vector<double> gy = chain_gaussian(ys, sigma_pts, mode);
    PointChain out(n);
    if (!(unshrink > 0.0)) {
        for (std::size_t i = 0; i < n; ++i) out[i] = Point{gx[i], gy[i]};
        return out;
    }
    const std::vector<double> ggx = chain_gaussian(gx, sigma_pts, mode);
    const std::vector<double> ggy = chain_gaussian(gy, sigma_pts, mode);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = Point{gx[i] + unshrink * (gx[i] - ggx[i]), gy[i] + unshrink * (gy[i] - ggy[i])};
    return out;
}

}  // namespace detail

namespace {

void check_sigma(double sigma_pts) {
    if (std::isnan(sigma_pts)) throw core::ValueError("cannot convert float NaN to integer");
    if (!std::isfinite(sigma_pts)) throw core::ValueError("cannot convert float infinity to integer");
}

}  // namespace

PointChain smooth_closed(const PointChain& P, double sigma_pts, double unshrink) {
    if (sigma_pts <= 0.3) return P;
    check_sigma(sigma_pts);
    return detail::_gauss(P, sigma_pts, raster::BorderMode::Wrap, unshrink);
}

PointChain smooth_open(const PointChain& P, double sigma_pts, double unshrink) {
    const int n = (int)P.size();
    if (sigma_pts <= 0.3 || n < 5) return P;
    check_sigma(sigma_pts);
    const int k = (int)std::min((double)(n - 2), std::ceil(4.0 * sigma_pts));
    PointChain Q;
    Q.reserve((std::size_t)n + 2 * (std::size_t)k);
    for (int m = k; m >= 1; --m) Q.push_back(2.0 * P[0] - P[m]);
    Q.insert(Q.end(), P.begin(), P.end());
    for (int m = 1; m <= k; ++m) Q.push_back(2.0 * P[n - 1] - P[n - 1 - m]);
    const PointChain G = detail::_gauss(Q, sigma_pts, raster::BorderMode::Nearest, unshrink);
    PointChain out(G.begin() + k, G.begin() + k + n);
    out.front() = P.front();
    out.back() = P.back();
    return out;
}

}  // namespace velkin::tracing::contour
