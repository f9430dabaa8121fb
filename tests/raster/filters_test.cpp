#include "raster/filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "raster_fixtures.h"

namespace velkin::raster {
namespace {

using testing::mask_from;
using testing::mask_text;

// Brute-force reference of a 1-D correlation with the kernel, every tap
// taken on its own (no folding), for the border rules.
std::vector<double> brute_gauss(const std::vector<double>& x, double sigma, BorderMode mode) {
    const std::vector<double> w = gaussian_kernel(sigma);
    const long long n = (long long)x.size(), r = (long long)w.size() / 2;
    std::vector<double> out(x.size(), 0.0);
    for (long long i = 0; i < n; ++i)
        for (long long k = -r; k <= r; ++k) {
            long long j = i + k;
            if (mode == BorderMode::Wrap) j = ((j % n) + n) % n;
            if (mode == BorderMode::Nearest) j = std::clamp(j, 0LL, n - 1);
            if (j >= 0 && j < n) out[i] += w[r + k] * x[j];
        }
    return out;
}

TEST(GaussianKernel, RadiusIsFourSigmasRoundedDown) {
    const std::vector<std::pair<double, int>> cases = {
        {0.0, 0}, {0.1, 0}, {0.125, 1}, {0.3, 1}, {1.0, 4}, {1.5, 6}, {8.0, 32}, {40.0, 160}};
    for (auto [sigma, r] : cases) EXPECT_EQ(gaussian_radius(sigma), r) << sigma;
    EXPECT_THROW(gaussian_radius(-1.0), core::ValueError);
    EXPECT_THROW(gaussian_radius(std::nan("")), core::ValueError);
}

TEST(GaussianKernel, NormalisedExpWeights) {
    const std::vector<double> w = gaussian_kernel(1.0);
    ASSERT_EQ(w.size(), 9u);
    double sum = 0.0;
    for (double v : w) sum += v;
    EXPECT_NEAR(sum, 1.0, 1e-15);
    EXPECT_NEAR(w[4] / w[5], std::exp(0.5), 1e-14);
    EXPECT_DOUBLE_EQ(w[3], w[5]);
    // Centre weights either side of one half (a one-pixel line survives a
    // Gaussian majority vote above it, vanishes below).
    const std::vector<double> a = gaussian_kernel(0.75), b = gaussian_kernel(0.8);
    EXPECT_NEAR(a[a.size() / 2], 0.532, 5e-4);
    EXPECT_NEAR(b[b.size() / 2], 0.499, 5e-4);
}

TEST(GaussianFilter1d, MatchesScipyOnAllBorders) {
    // scipy.ndimage.gaussian_filter1d(x, 1.5, mode=...); for wrap the kernel
    // (13 taps) is longer than the 6 samples.
    const std::vector<double> x = {0, 1, 4, 2, -1, 3};
    const std::vector<std::pair<BorderMode, std::vector<double>>> cases = {
        {BorderMode::Constant,
         {0.7178081120512134, 1.3233145797776298, 1.7014014835544415, 1.6081957997838257, 1.27223243347003,
          0.9551823873358518}},
        {BorderMode::Nearest,
         {0.7180757752571196, 1.3266668327179527, 1.7275459430845552, 1.7423233035350658, 1.7343834620848615,
          2.056236001594246}},
        {BorderMode::Wrap,
         {1.3507760242521893, 1.6348297894105328, 1.805585483862471, 1.642026882579172, 1.3435789310835502,
          1.223202888812085}},
    };
    for (const auto& [mode, want] : cases) {
        const std::vector<double> got = gaussian_filter1d(x, 1.5, mode);
        for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-14) << (int)mode << " " << i;
    }
}

TEST(GaussianFilter1d, KernelLongerThanDataStaysPeriodicOrClamped) {
    // Short lines under kernels far longer than they are, below and above
    // the size where the taps are folded; every tap counts where it lands.
    const std::vector<std::vector<double>> lines = {{1.0}, {1.0, 0.0, 0.0}, {3.0, -1.0, 2.0, 0.5, 7.0}};
    for (const auto& x : lines)
        for (double sigma : {2.0, 30.0, 6000.0})
            for (BorderMode mode : {BorderMode::Constant, BorderMode::Nearest, BorderMode::Wrap}) {
                const std::vector<double> got = gaussian_filter1d(x, sigma, mode), want = brute_gauss(x, sigma, mode);
                for (std::size_t i = 0; i < x.size(); ++i)
                    EXPECT_NEAR(got[i], want[i], 1e-12) << sigma << " " << (int)mode << " " << i;
            }
    // A ring keeps its total; a single point comes back as itself.
    const std::vector<double> ring = {1.0, 0.0, 0.0, 0.0};
    const std::vector<double> g = gaussian_filter1d(ring, 50.0, BorderMode::Wrap);
    EXPECT_NEAR(g[0] + g[1] + g[2] + g[3], 1.0, 1e-14);
    for (double v : g) EXPECT_NEAR(v, 0.25, 1e-5);
    EXPECT_NEAR(gaussian_filter1d(std::vector<double>{5.0}, 3.0, BorderMode::Wrap)[0], 5.0, 1e-14);
}

TEST(GaussianFilter1d, ChainFiltersEachCoordinateAndZeroSigmaCopies) {
    const std::vector<Point> chain = {{0, 10}, {1, 20}, {2, 10}, {3, 20}};
    const std::vector<Point> got = gaussian_filter1d(chain, 1.0, BorderMode::Nearest);
    const std::vector<double> xs = gaussian_filter1d(std::vector<double>{0, 1, 2, 3}, 1.0, BorderMode::Nearest);
    const std::vector<double> ys = gaussian_filter1d(std::vector<double>{10, 20, 10, 20}, 1.0, BorderMode::Nearest);
    for (std::size_t i = 0; i < chain.size(); ++i) {
        EXPECT_EQ(got[i].x, xs[i]);
        EXPECT_EQ(got[i].y, ys[i]);
    }
    EXPECT_EQ(gaussian_filter1d(chain, 0.0, BorderMode::Wrap), chain);
}

TEST(GaussianFilter2d, MatchesScipyFloat32) {
    ImageF im(4, 5);
    const float v[] = {0, 1, 2, 3, 4, 5, 0, 0, 9, 1, 2, 2, 7, 0, 3, 8, 1, 1, 1, 6};
    for (int i = 0; i < 20; ++i) im[i] = v[i];
    // scipy.ndimage.gaussian_filter(im, 1.0, mode=...), float32 throughout.
    const float nearest[] = {1.2594117f, 1.407899f,  2.2113957f, 3.1593254f, 3.3945277f, 2.4130018f, 2.0493927f,
                             2.5733979f, 3.2487843f, 3.1057208f, 3.5515544f, 2.7234366f, 2.664745f,  2.9628665f,
                             3.2527237f, 4.864565f,  3.0510519f, 2.2003336f, 2.653951f,  3.9198287f};
    const float constant[] = {0.74259174f, 1.0084665f, 1.594681f,  2.157536f,  1.6921767f,
                              1.4900616f,  1.8021066f, 2.4241877f, 2.9233344f, 2.145974f,
                              2.0194478f,  2.304168f,  2.5237217f, 2.6185994f, 2.0390964f,
                              1.9065914f,  1.8798401f, 1.6557777f, 1.7044387f, 1.6084033f};
    const ImageF n = gaussian_filter(im, 1.0, BorderMode::Nearest);
    const ImageF c = gaussian_filter(im, 1.0, BorderMode::Constant);
    for (int i = 0; i < 20; ++i) {
        EXPECT_FLOAT_EQ(n[i], nearest[i]) << i;
        EXPECT_FLOAT_EQ(c[i], constant[i]) << i;
    }
}

TEST(GaussianFilter2d, BordersOnAFlatPicture) {
    // Nearest and wrap keep a flat picture flat; constant darkens its rim.
    ImageD flat(6, 7, 1, 2.0);
    for (BorderMode mode : {BorderMode::Nearest, BorderMode::Wrap}) {
        const ImageD g = gaussian_filter(flat, 1.5, mode);
        for (std::size_t i = 0; i < g.size(); ++i) EXPECT_NEAR(g[i], 2.0, 1e-12);
    }
    const ImageD c = gaussian_filter(flat, 1.0, BorderMode::Constant);
    EXPECT_LT(c(0, 0), c(0, 3));
    EXPECT_LT(c(0, 3), c(3, 3));
}

TEST(GaussianFilter2d, MaskInputChannelsAndInPlace) {
    const Mask m = mask_from({".....", ".....", "..1..", ".....", "....."});
    ImageD g;
    gaussian_filter(m, g, 1.0, BorderMode::Constant);
    const std::vector<double> w = gaussian_kernel(1.0);
    // The impulse response is the outer product of the kernel with itself.
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c) EXPECT_NEAR(g(r, c), w[r + 2] * w[c + 2], 1e-15);
    // Two channels are filtered on their own, also when writing in place.
    ImageF two(5, 5, 2);
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c) {
            two(r, c, 0) = m(r, c);
            two(r, c, 1) = 3.0f;
        }
    gaussian_filter(two, two, 1.0, BorderMode::Nearest);
    ImageF single;
    gaussian_filter(m, single, 1.0, BorderMode::Nearest);
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c) {
            EXPECT_EQ(two(r, c, 0), single(r, c));
            EXPECT_NEAR(two(r, c, 1), 3.0f, 1e-6);
        }
}

TEST(GaussianFilter2d, LargeSigmaOnAThinStrip) {
    // sigma 40 on 3 rows: the vertical kernel has 321 taps. Wrapped, every
    // row gets about the column mean; clamped, the end rows take nearly all
    // of the weight.
    ImageD strip(3, 200);
    for (int c = 0; c < 200; ++c) strip(1, c) = 3.0;
    const ImageD wrap = gaussian_filter(strip, 40.0, BorderMode::Wrap);
    const ImageD nearest = gaussian_filter(strip, 40.0, BorderMode::Nearest);
    for (int r = 0; r < 3; ++r) {
        EXPECT_NEAR(wrap(r, 100), 1.0, 1e-4);
        EXPECT_NEAR(nearest(r, 100), 3.0 / (40.0 * std::sqrt(2.0 * M_PI)), 1e-3);
    }
}

TEST(RankFilters, WindowsCutToTheLine) {
    // scipy minimum_filter1d / maximum_filter1d with mode 'nearest'; an even
    // window reaches size/2 back and size/2 - 1 forward.
    const std::vector<int> x = {5, 1, 4, 2, 8, 3};
    const std::vector<std::tuple<int, std::vector<int>, std::vector<int>>> cases = {
        {1, {5, 1, 4, 2, 8, 3}, {5, 1, 4, 2, 8, 3}},
        {2, {5, 1, 1, 2, 2, 3}, {5, 5, 4, 4, 8, 8}},
        {3, {1, 1, 1, 2, 2, 3}, {5, 5, 4, 8, 8, 8}},
        {4, {1, 1, 1, 1, 2, 2}, {5, 5, 5, 8, 8, 8}},
        {7, {1, 1, 1, 1, 1, 2}, {5, 8, 8, 8, 8, 8}},
    };
    ImageF row(1, 6), col(6, 1);
    for (int i = 0; i < 6; ++i) row[i] = col[i] = (float)x[i];
    for (const auto& [size, lo, hi] : cases) {
        const ImageF rmin = minimum_filter(row, size), rmax = maximum_filter(row, size);
        const ImageF cmin = minimum_filter(col, size), cmax = maximum_filter(col, size);
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(rmin[i], lo[i]) << size << " " << i;
            EXPECT_EQ(rmax[i], hi[i]) << size << " " << i;
            EXPECT_EQ(cmin[i], lo[i]) << size << " " << i;
            EXPECT_EQ(cmax[i], hi[i]) << size << " " << i;
        }
    }
    EXPECT_THROW(minimum_filter(row, 0), core::ValueError);
}

TEST(RankFilters, EvenSquareWindowOnAMask) {
    const Mask dot = mask_from({".....", ".....", "..1..", ".....", "....."});
    EXPECT_EQ(mask_text(maximum_filter(dot, 2)),
              (std::vector<std::string>{".....", ".....", "..11.", "..11.", "....."}));
    EXPECT_EQ(mask_text(maximum_filter(dot, 3)),
              (std::vector<std::string>{".....", ".111.", ".111.", ".111.", "....."}));
    // Cut to the picture: a full mask is not eaten from its border.
    const Mask full(4, 4, 1, 1);
    EXPECT_EQ(minimum_filter(full, 3), full);
    // min then max of size 3 keeps a 3x3 block, drops a 2-wide bar.
    const Mask shapes = mask_from({"111....", "111.11.", "111.11.", ".......", "......."});
    EXPECT_EQ(mask_text(maximum_filter(minimum_filter(shapes, 3), 3)),
              (std::vector<std::string>{"111....", "111....", "111....", ".......", "......."}));
}

TEST(RankFilters, ChannelsAreIndependent) {
    ImageI two(1, 4, 2);
    const int v[] = {1, 9, 5, 2, 3, 7, 8, 4};
    for (int i = 0; i < 8; ++i) two[i] = v[i];
    const ImageI lo = minimum_filter(two, 3);
    const int want[] = {1, 2, 1, 2, 3, 2, 3, 4};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(lo[i], want[i]) << i;
}

TEST(UniformFilter1d, AlignmentBordersAndLongWindows) {
    // scipy.ndimage.uniform_filter1d(x, size, mode=...).
    const std::vector<double> x = {0, 1, 4, 2, -1, 3};
    struct Case {
        int size;
        BorderMode mode;
        std::vector<double> want;
    };
    const std::vector<Case> cases = {
        {4, BorderMode::Constant, {0.25, 1.25, 1.75, 1.5, 2.0, 1.0}},
        {4, BorderMode::Nearest, {0.25, 1.25, 1.75, 1.5, 2.0, 1.75}},
        {4, BorderMode::Wrap, {0.75, 2.0, 1.75, 1.5, 2.0, 1.0}},
        {9, BorderMode::Constant, {2.0 / 3, 1, 1, 1, 1, 1}},
        {9, BorderMode::Nearest, {2.0 / 3, 1, 4.0 / 3, 5.0 / 3, 2, 7.0 / 3}},
        {9, BorderMode::Wrap, {14.0 / 9, 13.0 / 9, 11.0 / 9, 13.0 / 9, 14.0 / 9, 16.0 / 9}},
        {1, BorderMode::Wrap, {0, 1, 4, 2, -1, 3}},
    };
    for (const Case& c : cases) {
        const std::vector<double> got = uniform_filter1d(x, c.size, c.mode);
        for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-15) << c.size << " " << i;
    }
    // A window of 9 on a ring of 4 passes twice over every sample and once
    // more over the centre one.
    const std::vector<double> ring = {1, 2, 3, 4};
    const std::vector<double> got = uniform_filter1d(ring, 9, BorderMode::Wrap);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], (20.0 + ring[i]) / 9.0, 1e-15);
    EXPECT_NEAR(uniform_filter1d(ring, 2, BorderMode::Constant, 1.0)[0], 1.0, 0.0);
    EXPECT_THROW(uniform_filter1d(ring, 0, BorderMode::Wrap), core::ValueError);
}

}  // namespace
}  // namespace velkin::raster
