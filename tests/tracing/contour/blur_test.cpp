// The contour engine's blurred mask: bit for bit the padded 0/1 field run
// through the Gaussian filter, whatever the mask, padding and sigma.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "core/errors.h"
#include "raster/filters.h"
#include "tracing/contour/blur.h"

using namespace velkin;
namespace contour = velkin::tracing::contour;
using raster::ImageF;
using raster::Mask;

namespace {

// Builds the expected field the plain way: each nonzero mask value becomes 1, set in by pad on all
// sides, then the whole field is filtered in place. At sigma 0.05 or below the 0/1 field is left
// unblurred.
ImageF reference(const Mask& m, int pad, double sigma) {
    ImageF f(m.height() + 2 * pad, m.width() + 2 * pad);
    for (int r = 0; r < m.height(); ++r)
        for (int c = 0; c < m.width(); ++c) f(r + pad, c + pad) = m(r, c) ? 1.0f : 0.0f;
    if (sigma > 0.05) raster::gaussian_filter(f, f, sigma, raster::BorderMode::Constant);
    return f;
}

// Order counts as well as shape: the same rings listed in another order, or one ring starting at
// another point, compare as different.
bool same_rings(const std::vector<contour::PointChain>& a, const std::vector<contour::PointChain>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].size() != b[i].size()) return false;
        for (std::size_t k = 0; k < a[i].size(); ++k)
            if (a[i][k].x != b[i][k].x || a[i][k].y != b[i][k].y) return false;
    }
    return true;
}

// Comparing bytes is stricter than comparing floats, since 0.0 and -0.0 differ here. The
// dimensions are checked first so that memcmp stays inside both buffers.
bool same_bits(const ImageF& a, const ImageF& b) {
    return a.height() == b.height() && a.width() == b.width() &&
           std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Blobs (solid areas with ragged edges and holes) plus scattered specks.
Mask blobs(int h, int w, unsigned seed) {
    // Both h and w must be at least 1, because they are used as divisors below. The same seed is
    // meant to repeat the same mask, so a failing case can be run again.
    std::mt19937 rng(seed);
    Mask m(h, w);
    // Discs 0, 1 and 3 set pixels and disc 2 clears them, which cuts holes into the first two; the
    // last disc may fill part of a hole again.
    for (int k = 0; k < 4; ++k) {
        const int cy = (int)(rng() % (unsigned)h), cx = (int)(rng() % (unsigned)w);
        const int rad = 2 + (int)(rng() % (unsigned)(h / 2 + 1));
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c)
                if ((r - cy) * (r - cy) + (c - cx) * (c - cx) <= rad * rad) m(r, c) = (std::uint8_t)(k % 3 != 2);
    }
    for (int k = 0; k < h * w / 20; ++k) m((int)(rng() % (unsigned)h), (int)(rng() % (unsigned)w)) ^= 1;
    return m;
}

Mask noise(int h, int w, unsigned seed) {
    std::mt19937 rng(seed);
    Mask m(h, w);
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = (std::uint8_t)(rng() % 2);
    return m;
}

}  // namespace

TEST(BlurredMask, SameFieldAndRingsAsTheFilter) {
    struct Case {
        int h, w, pad;
        double sigma;
    };
    // Sigma 0.04 lies below the 0.05 limit of the reference, and 0.06 and 0.1 lie just above it.
    // Padding 0 with sigma 2.5 lets the blur reach past the field's border.
    const Case cases[] = {
        {40, 60, 4, 0.5},  {40, 60, 5, 1.0},  {33, 17, 8, 2.0},   {70, 90, 11, 3.3}, {25, 25, 3, 0.1},
        {25, 25, 2, 0.04}, {1, 1, 2, 1.0},    {3, 50, 0, 2.5},    {50, 2, 1, 4.0},   {0, 5, 3, 1.0},
        {6, 6, 0, 0.06},   {80, 80, 2, 0.75}, {12, 200, 4, 1.25},
    };
    unsigned seed = 1;
    for (const Case& c : cases) {
        const Mask m = blobs(std::max(c.h, 1), std::max(c.w, 1), seed++);
        // blobs cannot build a mask without rows, so the empty case makes a one-row mask and swaps
        // it for an empty one here.
        const Mask use = c.h == 0 ? Mask(0, c.w) : m;
        const contour::BlurredMask b = contour::blur_mask(use, c.pad, c.sigma);
        EXPECT_TRUE(same_bits(b.field, reference(use, c.pad, c.sigma)))
            << c.h << " x " << c.w << " pad " << c.pad << " sigma " << c.sigma;
        // The rings found near the summed samples are all the rings.
        if (!b.every_sample) {
            // spans must cover all places where the field crosses 0.5; a span left out would lose
            // a ring or part of one against the full search.
            EXPECT_TRUE(same_rings(contour::iso_contours_near(b.field, 0.5, b.spans), contour::iso_contours(b.field)))
                << c.h << " x " << c.w << " pad " << c.pad << " sigma " << c.sigma;
        }
    }
    // Noise: nearly every window mixed.
    for (const double sigma : {0.7, 1.0, 1.6, 2.2}) {
        const Mask m = noise(160, 160, seed++);
        EXPECT_TRUE(same_bits(contour::blurred_mask(m, 3, sigma), reference(m, 3, sigma))) << sigma;
    }
    // Uniform masks: the constant windows alone, and their borders.
    for (const std::uint8_t v : {0, 1, 7}) {
        // The value 7 must give the same field as 1, since the mask only tells zero from nonzero.
        const Mask m(30, 30, 1, v);
        EXPECT_TRUE(same_bits(contour::blurred_mask(m, 5, 1.0), reference(m, 5, 1.0))) << (int)v;
    }
}

TEST(BlurredMask, BadArguments) {
    EXPECT_THROW(contour::blurred_mask(Mask(3, 3), -1, 1.0), core::ValueError);
    EXPECT_THROW(contour::blurred_mask(Mask(3, 3), 2, std::numeric_limits<double>::infinity()), core::ValueError);
}
