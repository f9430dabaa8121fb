/*
 * Checks how a picture file is sorted into the icon or the illustration preset. The building
 * blocks come first, each on small arrays whose results can be worked out by hand: colour
 * conversion, reduced size, share of soft steps, median filter and palette cut. The later tests
 * write PNG files to a temporary folder and run soft_share, which gives the share of visible
 * colour borders that are soft, and choose, which turns it into a preset name. The two differ on a
 * file that cannot be read: soft_share throws, while choose answers icon.
 */
#include "conversion/autopreset.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include "imageio/encode.h"
#include "tracing/options.h"

namespace velkin::conversion {
namespace {

namespace fs = std::filesystem;
using Img = raster::Image<std::uint8_t>;
using tracing::TraceOptions;

struct TempDir {
    fs::path path;
    TempDir() {
        static int serial = 0;
        // The process id keeps test programs running side by side apart, and the serial number
        // keeps the folders within one process apart.
        path = fs::temp_directory_path() / ("velkin_ap_" + std::to_string(::getpid()) + "_" + std::to_string(++serial));
        fs::create_directories(path);
    }
    ~TempDir() {
        // The error_code form of remove_all reports a failure without throwing, which matters in a
        // destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path png(const std::string& name, const Img& img) const {
        const auto bytes = imageio::encode_png(img);
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete before its path is returned.
        std::ofstream(path / name, std::ios::binary).write((const char*)bytes.data(), (std::streamsize)bytes.size());
        return path / name;
    }
};

// A w x h RGBA picture whose pixel (r, c) is colour(r, c).
Img picture(int w, int h, const std::function<std::array<std::uint8_t, 4>(int, int)>& colour) {
    // The image takes its height first, the reverse of this function's own order of arguments.
    Img img(h, w, 4);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            const auto v = colour(r, c);
            for (int k = 0; k < 4; ++k) img(r, c, k) = v[k];
        }
    return img;
}

TEST(AutoPresetLab, DoublePrecisionConversion) {
    const auto white = _lab({255, 255, 255});
    EXPECT_NEAR(white[0], 100.0, 1e-9);
    EXPECT_NEAR(white[1], 0.00526, 1e-4);   // the four-decimal matrix is not exactly neutral
    EXPECT_NEAR(white[2], -0.0104, 1e-4);
    EXPECT_EQ(_lab({0, 0, 0}), (std::array<double, 3>{0.0, 0.0, 0.0}));
    const auto red = _lab({255, 0, 0});
    // A tolerance of 1e-12 can only be met in double precision: neighbouring float values near 53
    // are already about 4e-6 apart.
    EXPECT_NEAR(red[0], 53.23288178584245, 1e-12);
    EXPECT_NEAR(red[1], 80.10930952982204, 1e-12);
    EXPECT_NEAR(red[2], 67.22006831026425, 1e-12);
    const auto green = _lab({10, 200, 90});
    EXPECT_NEAR(green[0], 70.94756613485214, 1e-12);
    EXPECT_NEAR(green[1], -64.89924786700068, 1e-12);
    EXPECT_NEAR(green[2], 43.04796676520881, 1e-12);
}

TEST(AnalysisSize, FitsWithinSide) {
    // The longer side is brought down to 640 and the other follows in proportion, rounded: 3000 x
    // 200 gives 200 * 640 / 3000 = 42.67, so 43. Smaller pictures are not enlarged, and a side
    // never falls below 1, as 5000 x 1 shows, where the proportion alone would give 0.128.
    const struct {
        int w, h, ew, eh;
    } cases[] = {{600, 400, 600, 400}, {640, 640, 640, 640}, {1280, 720, 640, 360}, {3000, 200, 640, 43},
                 {200, 3000, 43, 640}, {1, 1, 1, 1},         {5000, 1, 640, 1},     {700, 10, 640, 9}};
    for (const auto& c : cases)
        EXPECT_EQ(detail::analysis_size(c.w, c.h), std::make_pair(c.ew, c.eh)) << c.w << "x" << c.h;
}

TEST(StepShare, ThresholdsAreFourAndTwenty) {
    // Index 0 next to 1 (dE 4), 2 (dE 20) or 3 (dE 10); L* only.
    const std::vector<std::array<double, 3>> lab = {{50, 0, 0}, {54, 0, 0}, {70, 0, 0}, {60, 0, 0}};
    const auto row = [](std::vector<std::uint8_t> v) {
        Img img(1, (int)v.size(), 1);
        for (std::size_t i = 0; i < v.size(); ++i) img[i] = v[i];
        return img;
    };
    // Both limits are exclusive for soft steps: a difference of exactly 4 is not yet visible, and
    // one of exactly 20 is visible but no longer soft. With no visible step at all the share is 0,
    // not a division by zero.
    EXPECT_EQ(detail::step_share(row({0, 1, 0, 1}), lab), 0.0);  // too faint: nothing visible
    EXPECT_EQ(detail::step_share(row({0, 2}), lab), 0.0);        // visible, not soft
    EXPECT_EQ(detail::step_share(row({0, 3}), lab), 1.0);
    // The five neighbouring pairs differ by 10, 10, 20, 20 and 4; the last is not counted.
    EXPECT_EQ(detail::step_share(row({0, 3, 0, 2, 0, 1}), lab), 0.5);  // soft 2 of visible 4
    Img column(3, 1, 1);  // one pixel wide: vertical pairs only
    // The pairs differ by 10 and 0, so the only visible step is a soft one.
    column[0] = 0, column[1] = 3, column[2] = 3;
    EXPECT_EQ(detail::step_share(column, lab), 1.0);
}

TEST(Median3, RemovesSpecksAndRepeatsEdges) {
    Img img(4, 4, 3, 10);
    img(1, 2, 0) = 200;  // a lone speck in one channel
    img(0, 0, 1) = 90;   // a corner pixel: its window repeats it four times
    img(0, 1, 1) = 90;
    const Img out = detail::median3(img);
    EXPECT_EQ(out(1, 2, 0), 10);
    EXPECT_EQ(out(0, 0, 1), 90);  // 4 + 2 copies of 90 among 9
    // This window holds the two pixels of 90 once each, against seven of 10, so the median stays
    // 10.
    EXPECT_EQ(out(1, 1, 1), 10);
    EXPECT_EQ(out(3, 3, 2), 10);
}

TEST(MedianCut, FewColoursKeptExactlyManyCutTo32) {
    // Eight columns by four rows give 32 different colours, exactly the limit, so each must keep a
    // palette entry of its own without any averaging.
    Img few(4, 8, 3);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 8; ++c) {
            few(r, c, 0) = (std::uint8_t)(c * 30);
            few(r, c, 1) = (std::uint8_t)(r * 60);
            few(r, c, 2) = 7;
        }
    const auto q = detail::median_cut(few, 32);
    ASSERT_EQ(q.palette.size(), 32u);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 8; ++c) {
            const auto& p = q.palette[q.index(r, c)];
            EXPECT_EQ(p, (std::array<std::uint8_t, 3>{(std::uint8_t)(c * 30), (std::uint8_t)(r * 60), 7}));
        }
    // All 4096 pixels differ in colour. The largest values are 63 * 4 and (63 + 63) * 2, both 252,
    // so nothing wraps in eight bits.
    Img many(64, 64, 3);
    for (int r = 0; r < 64; ++r)
        for (int c = 0; c < 64; ++c) {
            many(r, c, 0) = (std::uint8_t)(r * 4);
            many(r, c, 1) = (std::uint8_t)(c * 4);
            many(r, c, 2) = (std::uint8_t)((r + c) * 2);
        }
    const auto q2 = detail::median_cut(many, 32);
    EXPECT_EQ(q2.palette.size(), 32u);
    for (std::size_t i = 0; i < q2.index.size(); ++i) ASSERT_LT(q2.index[i], 32);
    // Every pixel lies near its box's colour.
    double err = 0;
    for (int r = 0; r < 64; ++r)
        for (int c = 0; c < 64; ++c)
            for (int k = 0; k < 3; ++k) err += std::abs((int)q2.palette[q2.index(r, c)][k] - (int)many(r, c, k));
    EXPECT_LT(err / (64 * 64 * 3), 24.0);
}

TEST(SoftShare, FlatTransparentAndTinyPicturesAreIcons) {
    TempDir d;
    const auto flat = d.png("flat.png", picture(50, 30, [](int, int) { return std::array<std::uint8_t, 4>{40, 90, 200, 255}; }));
    const auto clear = d.png("clear.png", picture(50, 30, [](int, int) { return std::array<std::uint8_t, 4>{0, 0, 0, 0}; }));
    const auto dot = d.png("dot.png", picture(1, 1, [](int, int) { return std::array<std::uint8_t, 4>{1, 2, 3, 255}; }));
    // None of the three has a visible border: one colour, full transparency, or a single pixel
    // without neighbours. The share must then be 0, which choose reads as an icon.
    for (const auto& p : {flat, clear, dot}) {
        EXPECT_EQ(soft_share(p), 0.0) << p;
        EXPECT_EQ(choose(p), "icon") << p;
    }
}

TEST(SoftShare, SoftStripesAreAnIllustrationAndOneHardStepLowersTheShare) {
    // Grey stripes eight pixels wide, 16 levels apart (dE 5.8 to 7.0); the
    // hard variant makes the last stripe jump by dE 23.
    TempDir d;
    const auto stripes = [](bool hard) {
        return picture(80, 40, [hard](int, int c) {
            const int band = c / 8;
            // The ten bands run from 60 to 204. In the hard variant the last one is 250 beside a
            // band of 188.
            std::uint8_t v = (std::uint8_t)(60 + 16 * band);
            if (hard && band == 9) v = 250;
            return std::array<std::uint8_t, 4>{v, v, v, 255};
        });
    };
    const auto soft = d.png("soft.png", stripes(false));
    EXPECT_EQ(soft_share(soft), 1.0);
    EXPECT_EQ(choose(soft), "illustration");
    const auto hard = d.png("hard.png", stripes(true));
    EXPECT_LT(soft_share(hard), 1.0);
    // Each border is 40 rows high, so 8 * 40 = 320 soft pairs stand against 360 visible ones.
    EXPECT_NEAR(soft_share(hard), 8.0 / 9.0, 1e-12);  // one of nine borders is hard
}

TEST(Choose, UnreadableFilesAreIcons) {
    TempDir d;
    // Opening the stream is enough to create the file, with no bytes in it.
    std::ofstream(d.path / "empty.png");
    std::ofstream(d.path / "junk.png") << "this is not a picture";
    for (const auto& p : {d.path / "missing.png", d.path / "empty.png", d.path / "junk.png"}) {
        EXPECT_EQ(choose(p), "icon") << p;
        EXPECT_ANY_THROW(soft_share(p)) << p;
    }
}

TEST(Choose, ShadedDrawingVersusFlatIcon) {
    TempDir d;
    // A shaded ball: radial light falloff over a soft background gradient,
    // larger than the analysis side so that the reduction runs too.
    const auto ball = d.png("ball.png", picture(900, 700, [](int r, int c) {
        const double dx = c - 450.0, dy = r - 350.0, dist = std::sqrt(dx * dx + dy * dy);
        if (dist < 300) {
            // The light falls from 1 at the centre to 0 at the rim, taking red from 250 to 90 in
            // steps too small to form a hard border inside the ball.
            const double light = 1.0 - dist / 300.0;
            return std::array<std::uint8_t, 4>{(std::uint8_t)(90 + 160 * light), (std::uint8_t)(40 + 120 * light),
                                               (std::uint8_t)(30 + 60 * light), 255};
        }
        return std::array<std::uint8_t, 4>{(std::uint8_t)(200 - r / 10), (std::uint8_t)(220 - r / 12), 240, 255};
    }));
    // A flat icon: a dark disc and a bar on white with transparent corners.
    const auto icon = d.png("icon.png", picture(300, 300, [](int r, int c) {
        const double dx = c - 150.0, dy = r - 150.0;
        // The disc ends at row 240 and the bar begins at 261, so white paper separates them and
        // the colours meet at abrupt borders only.
        if (dx * dx + dy * dy < 90.0 * 90.0) return std::array<std::uint8_t, 4>{20, 40, 160, 255};
        if (r > 260 && c > 40 && c < 260) return std::array<std::uint8_t, 4>{230, 60, 30, 255};
        if (r < 20 && c < 20) return std::array<std::uint8_t, 4>{0, 0, 0, 0};
        return std::array<std::uint8_t, 4>{255, 255, 255, 255};
    }));
    EXPECT_EQ(choose(ball), "illustration") << soft_share(ball);
    EXPECT_EQ(choose(icon), "icon") << soft_share(icon);
    // Both answers are preset names.
    EXPECT_NO_THROW(TraceOptions::for_preset(choose(ball)));
    EXPECT_NO_THROW(TraceOptions::for_preset(choose(icon)));
}

}  // namespace
}  // namespace velkin::conversion
