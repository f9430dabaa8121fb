/*
 * Checks Gaussian smoothing of point chains: a closed ring wraps round, while an open chain is
 * extended beyond its ends and keeps both end points. The two shared chains feed the open and the
 * closed smoother, with sigma counted in points and an optional unshrink amount. Results are
 * compared with stored reference values, with the input where nothing should change, or, for very
 * long kernels, with the direct filter on the same samples.
 */
#include "tracing/contour/smooth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/errors.h"
#include "raster/filters.h"

using namespace velkin::tracing::contour;
using velkin::Point;
using velkin::raster::BorderMode;

namespace {

void expect_near(const PointChain& got, const PointChain& want, double tol) {
    // Guards the indexing below. A failed ASSERT leaves just this helper, so the calling test goes
    // on with its next case.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        EXPECT_NEAR(got[k].x, want[k].x, tol) << "point " << k;
        EXPECT_NEAR(got[k].y, want[k].y, tol) << "point " << k;
    }
}

const PointChain FIVE = {{0, 0}, {1, 2}, {3, 3}, {6, 3}, {8, 1}};
const PointChain SEVEN = {{0, 0}, {2, 1}, {3, 3}, {2, 5}, {0, 6}, {-2, 4}, {-1, 1}};

}  // namespace

// Reference values: the same extension and filters evaluated with
// scipy.ndimage.gaussian_filter1d.
TEST(ChainSmoothing, MatchesTheReferenceFilters) {
    struct Case {
        const char* what;
        PointChain got;
        PointChain want;
    };
    // The extension adds the same number of points at both ends: 5 + 2 * 3 = 11 in the first case,
    // and at most 6 - 2 = 4 a side for the six-point chain. Unshrink gives back height lost to
    // smoothing: the third point of FIVE has y = 3, falls to 2.447 and returns to 2.957.
    const Case cases[] = {
        {"five-point open chain, sigma 1 (k = 3, 11 points filtered)",
         smooth_open(FIVE, 1.0),
         {{0, 0}, {1.4175080740280372, 1.5683933573641806}, {3.3637846078565623, 2.4468478564134486},
          {5.708736949791955, 2.2140077952461397}, {8, 1}}},
        {"five-point open chain with unshrink 1",
         smooth_open(FIVE, 1.0, 1.0),
         {{0, 0}, {1.201491831009946, 1.8921291065567847}, {3.188727775960444, 2.9567501800130076},
          {5.700979536217455, 2.640952075340235}, {8, 1}}},
        {"open chain whose extension is capped at n - 2",
         smooth_open({{0, 0}, {1, 0}, {1, 1}, {2, 2}, {4, 2}, {5, 5}}, 3.0),
         {{0, 0}, {0.9832494604812583, 0.9995336516202962}, {1.8949423197480386, 1.8263776644477066},
          {2.865470746786271, 2.7855839235151456}, {3.8763214973096174, 3.853707688743616}, {5, 5}}},
        {"closed ring, sigma 1.5",
         smooth_closed(SEVEN, 1.5),
         {{0.41060962168977033, 1.678208352935028}, {1.194284634163668, 2.003268237909613},
          {1.519344519138253, 2.956408249729694}, {1.1275070129013043, 3.842770640287412},
          {0.30792224360595033, 3.9983655259158137}, {-0.3062877695217637, 3.2814681347042796},
          {-0.2533802619771821, 2.2395108585181602}}},
        {"closed ring with unshrink 0.5",
         smooth_closed(SEVEN, 1.5, 0.5),
         {{0.36284908502320856, 1.3270247756942382}, {1.3787395255237942, 1.7504661692027046},
          {1.8021809190322606, 2.985099377338442}, {1.2942356987819679, 4.135228758732355},
          {0.22861014412988254, 4.3399273846056685}, {-0.5685375287355507, 3.408540770846909},
          {-0.4980778437555629, 2.053712763579683}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_near(c.got, c.want, 1e-12);
    }
    // Compared exactly, as the tolerance above would let the fixed ends drift a little.
    EXPECT_TRUE(smooth_open(FIVE, 1.0).front() == FIVE.front());
    EXPECT_TRUE(smooth_open(FIVE, 1.0).back() == FIVE.back());
}

TEST(ChainSmoothing, SmallSigmaOrShortOpenChainIsLeftAsItIs) {
    EXPECT_EQ(smooth_closed(SEVEN, 0.3), SEVEN);
    EXPECT_EQ(smooth_open(FIVE, 0.3), FIVE);
    // Here the length decides, not sigma: four points stay as they are even at sigma 5, while the
    // five of FIVE are smoothed at sigma 1.
    EXPECT_EQ(smooth_open(PointChain(FIVE.begin(), FIVE.begin() + 4), 5.0), PointChain(FIVE.begin(), FIVE.begin() + 4));
    EXPECT_EQ(smooth_open(FIVE, -1.0, 1.0), FIVE);
    EXPECT_NE(smooth_closed(SEVEN, 0.31), SEVEN);
}

TEST(ChainSmoothing, StraightEvenChainStaysPut) {
    PointChain P;
    for (int i = 0; i < 12; ++i) P.push_back(Point{1.5 * i, 0.5 * i - 2});
    // Neighbours at equal steps either side average to the point itself. Near the ends this needs
    // an extension that carries the line on; repeating the end point would pull the chain inwards.
    expect_near(smooth_open(P, 2.0), P, 1e-12);
    // A negative unshrink is the plain smoothing.
    EXPECT_EQ(smooth_closed(SEVEN, 1.5, -2.0), smooth_closed(SEVEN, 1.5));
}

TEST(ChainSmoothing, DegenerateChainsStayFinite) {
    // Coincident points with the spacing floored at 1e-6 ask for a kernel
    // of millions of taps; the ring must come back as the same point.
    const PointChain dot(4, Point{3.25, -1.5});
    for (const PointChain& got : {smooth_closed(dot, 1.0 / 1e-6), smooth_open(PointChain(6, Point{3.25, -1.5}), 1e6),
                                  smooth_closed(PointChain(1, Point{3.25, -1.5}), 2.0),
                                  smooth_closed(PointChain(2, Point{3.25, -1.5}), 1e9, 1.0)}) {
        for (const Point& p : got) {
            EXPECT_NEAR(p.x, 3.25, 1e-12);
            EXPECT_NEAR(p.y, -1.5, 1e-12);
        }
    }
    EXPECT_TRUE(smooth_closed({}, 2.0).empty());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A spacing of 0 would make a sigma such as 1.5 / spacing infinite, which raises here; hence
    // the floored spacing above.
    EXPECT_THROW(smooth_closed(SEVEN, nan), velkin::core::ValueError);
    EXPECT_THROW(smooth_open(FIVE, std::numeric_limits<double>::infinity()), velkin::core::ValueError);
}

// The folded kernel agrees with the tap-by-tap filter where both apply.
TEST(ChainSmoothing, FoldedLongKernelAgreesWithTheDirectFilter) {
    std::vector<double> x = {0.0, 3.0, -1.0, 4.5, 2.0, 7.0, -3.0, 1.0};
    for (BorderMode mode : {BorderMode::Wrap, BorderMode::Nearest}) {
        for (double sigma : {1500.0, 4000.0}) {
            // The kernel is far longer than the eight samples. Under Wrap, taps eight apart read
            // the same sample, and under Nearest, taps beyond an end read that end, so their
            // weights can be summed first. Wrap results come out close to the mean, 13.5 / 8 =
            // 1.6875, and Nearest ones close to the average of the two ends, 0.5.
            const std::vector<double> want = velkin::raster::gaussian_filter1d(x, sigma, mode);
            const std::vector<double> got = detail::chain_gaussian(x, sigma, mode);
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-13) << sigma;
        }
    }
}
