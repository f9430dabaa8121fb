// Preview scale, flattening, coverage, rendering and the two encoders.
#include "writers/preview.h"

#include <gtest/gtest.h>

#include <tiffio.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/errors.h"
#include "imageio/codec.h"
#include "imageio/encode.h"

namespace velkin::writers {
namespace {

using Bytes = std::vector<std::uint8_t>;

Segment L(double x, double y) { return Segment::line({x, y}); }

// Goes along x first and ends with an explicit line back to the start, so the ring is closed by
// its own last segment.
Subpath rect(double x0, double y0, double x1, double y1) {
    return Subpath{{x0, y0}, {L(x1, y0), L(x1, y1), L(x0, y1), L(x0, y0)}};
}
// The same corners in the opposite direction, for tests where the winding direction could matter.
Subpath rect_ccw(double x0, double y0, double x1, double y1) {
    return Subpath{{x0, y0}, {L(x0, y1), L(x1, y1), L(x1, y0), L(x0, y0)}};
}

// Closed edges of a polygon given by its vertices.
EdgeList poly(std::vector<std::pair<double, double>> v) {
    EdgeList e;
    for (std::size_t i = 0; i < v.size(); ++i) {
        // The modulo joins the last vertex back to the first one.
        const auto a = v[i], b = v[(i + 1) % v.size()];
        e.push_back({a.first, a.second, b.first, b.second});
    }
    return e;
}
// Takes the first list by value, so the shared polygons of the coverage test stay unchanged and
// can be joined again.
EdgeList join(EdgeList a, const EdgeList& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The scale spends a pixel budget unless that makes a side too long. For 20000 x 500 the JPEG
// budget alone gives sqrt(16e6 / 1e7), about 1.26, or some 25000 pixels across; the side limit
// brings it down to 0.4, which is 8000 pixels. The EPS budget gives about 0.32 for the same
// drawing and is not cut.
TEST(PreviewScale, BudgetAndSideLimit) {
    const struct {
        double w, h, jpeg, eps;
    } cases[] = {
        {1000, 1000, 4.0, 1.0},
        {4000, 1000, 2.0, std::sqrt(1e6 / 4e6)},
        {20000, 500, 0.4, std::sqrt(1e6 / 1e7)},
        {100, 50, std::sqrt(16e6 / 5000), std::sqrt(1e6 / 5000)},
        {1200, 800, std::sqrt(16e6 / 960000), std::sqrt(1e6 / 960000)},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(preview_scale(c.w, c.h), c.jpeg) << c.w << "x" << c.h;
        EXPECT_DOUBLE_EQ(preview_scale(c.w, c.h, EPS_PREVIEW_MP, EPS_PREVIEW_SIDE), c.eps) << c.w << "x" << c.h;
    }
    // An empty artboard has no area to divide the budget by, which must raise an error and not
    // return infinity.
    EXPECT_THROW(preview_scale(0, 10), core::ZeroDivisionError);
}

TEST(Polylines, SquareWithAndWithoutItsLastSide) {
    const std::vector<Subpath> closed = {rect(0, 0, 10, 10)};
    const EdgeList e = _polylines(closed, 2.0);
    // The explicit last side already returns to the start, so the edge that closes the ring has
    // zero length. It is kept, which makes five edges here; the open square below gets its fourth
    // side from that closing edge.
    const EdgeList want = {{0, 0, 20, 0}, {20, 0, 20, 20}, {20, 20, 0, 20}, {0, 20, 0, 0}, {0, 0, 0, 0}};
    EXPECT_EQ(e, want);
    const std::vector<Subpath> open = {Subpath{{0, 0}, {L(10, 0), L(10, 10), L(0, 10)}}};
    const EdgeList e4 = _polylines(open, 2.0);
    ASSERT_EQ(e4.size(), 4u);
    EXPECT_EQ(e4.back(), (Edge{0, 20, 0, 0}));
}

// A bare start point and a line walked out and back enclose nothing, so both are left out before
// any edge is made.
TEST(Polylines, NothingDrawnGivesNoEdges) {
    const std::vector<Subpath> sp = {Subpath{{1, 1}, {}}, Subpath{{0, 0}, {L(5, 0), L(0, 0)}}};
    EXPECT_TRUE(_polylines(sp, 3.0).empty());
}

TEST(Polylines, CubicPieceCountsByWangsBound) {
    const struct {
        Point c1, c2, end;
        double scale;
        std::size_t pieces;
    } cases[] = {
        {{0, 10}, {10, 10}, {10, 0}, 1.0, 11},
        {{0, 10}, {10, 10}, {10, 0}, 10.0, 33},
        {{1, 1}, {2, 2}, {3, 3}, 1.0, 1},                   // controls on the chord's thirds
        {{0, 0}, {34816.13, 0}, {69632.26, 0}, 1.0, 511},  // dd = 34816.13
        {{0, 0}, {34816.14, 0}, {69632.28, 0}, 1.0, 512},
        {{0, 0}, {1e6, 0}, {2e6, 0}, 1.0, 512},
    };
    for (const auto& c : cases) {
        const std::vector<Subpath> sp = {Subpath{{0, 0}, {Segment::cubic(c.c1, c.c2, c.end)}}};
        const EdgeList e = _polylines(sp, c.scale);
        // start, n - 1 interior points, end; the last edge closes the ring.
        EXPECT_EQ(e.size(), c.pieces + 1) << c.c2.x << " at " << c.scale;
    }
    const std::vector<Subpath> arch = {Subpath{{0, 0}, {Segment::cubic({0, 10}, {10, 10}, {10, 0})}}};
    const EdgeList e = _polylines(arch, 1.0);
    // Eleven pieces of the curve and the closing edge.
    ASSERT_EQ(e.size(), 12u);
    for (int j = 1; j <= 10; ++j) {  // interior points at t = j / 11 on the curve
        const double t = j / 11.0, u = 1 - t;
        // The Bernstein terms whose control coordinate is 0 are left out. Edge 0 starts at the
        // path's start, so edge j starts at interior point j.
        EXPECT_NEAR(e[j].x0, 3 * u * t * t * 10 + t * t * t * 10, 1e-12) << j;
        EXPECT_NEAR(e[j].y0, 3 * u * u * t * 10 + 3 * u * t * t * 10, 1e-12) << j;
    }
}

TEST(Polylines, IntegerWalkAndDirection) {
    // h changes only x, v only y; two curves share their joining vertex.
    const std::vector<Subpath> sp = {Subpath{{0.01, 0.02}, {L(5.01, 0.02), L(5.01, 3.02), L(0.01, 3.02)}}};
    const EdgeList e = _polylines(sp, 100.0);
    ASSERT_EQ(e.size(), 4u);
    // The comparison is exact: 0.01 and 5.01 are 1 and 501 hundredths, and scale 100 turns them
    // into those same whole numbers.
    EXPECT_EQ(e[0], (Edge{1, 2, 501, 2}));
    EXPECT_EQ(e[1], (Edge{501, 2, 501, 302}));
    EXPECT_EQ(e[2], (Edge{501, 302, 1, 302}));
    const std::vector<Subpath> two = {Subpath{{0, 0}, {Segment::cubic({1, 0}, {2, 0}, {3, 0}), Segment::cubic({3, 1}, {3, 2}, {3, 3})}}};
    const EdgeList e2 = _polylines(two, 1.0);  // both chords: 3 vertices, 3 edges
    ASSERT_EQ(e2.size(), 3u);
    // Both cubics are straight with evenly spaced controls, so each becomes one piece. The second
    // starts exactly where the first ended, with no extra vertex between them.
    EXPECT_EQ(e2[1], (Edge{3, 0, 3, 3}));
}

struct CoverageCase {
    const char* name;
    EdgeList edges;
    bool evenodd;
    // The top left pixel of the box and its size. Coverage is returned for this box only, row by
    // row, and the edges may reach beyond it on any side.
    int x0, y0, w, h;
    std::vector<float> want;
};

TEST(Coverage, HandCheckedBoxes) {
    const EdgeList sq02 = poly({{0, 0}, {2, 0}, {2, 2}, {0, 2}});
    const EdgeList sq13 = poly({{1, 0}, {3, 0}, {3, 2}, {1, 2}});
    const EdgeList outer = poly({{0, 0}, {4, 0}, {4, 4}, {0, 4}});
    // Inside this hole the winding number is 2, so the nonzero rule fills it and the even-odd rule
    // leaves it empty.
    const EdgeList hole_same = poly({{1, 1}, {3, 1}, {3, 3}, {1, 3}});
    // Running against the outer square, this hole has winding number 0 and stays empty under both
    // rules.
    const EdgeList hole_rev = poly({{1, 1}, {1, 3}, {3, 3}, {3, 1}});
    const std::vector<float> ring4 = {1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 1, 1, 1};
    const std::vector<float> full16(16, 1.0f);
    const CoverageCase cases[] = {
        {"none", {}, false, 0, 0, 2, 1, {0, 0}},
        {"above the box", poly({{0, 0}, {3, 0}, {3, 1}, {0, 1}}), false, 0, 5, 2, 1, {0, 0}},
        {"fractional columns", poly({{0.25, 0}, {2.5, 0}, {2.5, 1}, {0.25, 1}}), false, 0, 0, 3, 1, {0.75, 1, 0.5}},
        {"eighths vertically", poly({{0, 0.1}, {1, 0.1}, {1, 0.9}, {0, 0.9}}), false, 0, 0, 1, 1, {0.75}},
        {"triangle", poly({{0, 0}, {2, 0}, {0, 2}}), false, 0, 0, 2, 2, {1, 0.5, 0.5, 0}},
        {"overlap nonzero", join(sq02, sq13), false, 0, 0, 3, 2, {1, 1, 1, 1, 1, 1}},
        {"overlap even-odd", join(sq02, sq13), true, 0, 0, 3, 2, {1, 0, 1, 1, 0, 1}},
        {"same-direction hole nonzero", join(outer, hole_same), false, 0, 0, 4, 4, full16},
        {"same-direction hole even-odd", join(outer, hole_same), true, 0, 0, 4, 4, ring4},
        {"reversed hole nonzero", join(outer, hole_rev), false, 0, 0, 4, 4, ring4},
        {"reversed hole even-odd", join(outer, hole_rev), true, 0, 0, 4, 4, ring4},
        {"lower rows only", outer, false, 0, 2, 4, 2, std::vector<float>(8, 1.0f)},
        {"box reaching right", outer, false, 2, 0, 4, 1, {1, 1, 0, 0}},
        {"ends on a column line", poly({{0, 0}, {1, 0}, {1, 1}, {0, 1}}), false, 0, 0, 2, 1, {1, 0}},
    };
    for (const auto& c : cases) {
        const std::vector<float> got = _coverage(c.edges, c.evenodd, c.x0, c.y0, c.w, c.h);
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-6) << c.name << " [" << i << "]";
        // These limits are exact, unlike the tolerance above: overlapping edges must not push a
        // pixel past full coverage, and rounding must not take it below zero.
        for (float v : got) {
            EXPECT_GE(v, 0.0f) << c.name;
            EXPECT_LE(v, 1.0f) << c.name;
        }
    }
}

using Rgb = std::array<int, 3>;
// The row comes before the column, the reverse of the x, y order used for the shapes.
Rgb px(const raster::Image<std::uint8_t>& img, int r, int c) { return {img(r, c, 0), img(r, c, 1), img(r, c, 2)}; }

// 2.5 goes to 2 and 3.5 to 4, both to the even neighbour. Widths of 0.4 and 0 would round to no
// pixels at all and are raised to 1.
TEST(Render, SizeRoundsHalfToEvenAndNeverVanishes) {
    const struct {
        double w;
        int px;
    } cases[] = {{0.4, 1}, {2.5, 2}, {3.5, 4}, {0.0, 1}};
    for (const auto& c : cases) {
        const auto img = render({}, c.w, 3.0, 1.0);
        EXPECT_EQ(img.width(), c.px) << c.w;
        EXPECT_EQ(img.height(), 3);
        EXPECT_EQ(img.channels(), 3);
    }
    const auto bg = render({}, 4, 2, 1.0, {10, 20, 30});
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_EQ(px(bg, r, c), (Rgb{10, 20, 30}));
}

TEST(Render, PixelAlignedSquareIsExact) {
    const std::vector<SvgShape> shapes = {SvgShape{"#000000", {rect(1, 1, 3, 3)}}};
    const auto img = render(shapes, 5, 5, 1.0);
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c) {
            // Pixel c spans c to c + 1, so a side from 1 to 3 covers pixels 1 and 2 completely and
            // leaves no grey border.
            const bool in = r >= 1 && r <= 2 && c >= 1 && c <= 2;
            EXPECT_EQ(px(img, r, c), (in ? Rgb{0, 0, 0} : Rgb{255, 255, 255})) << r << "," << c;
        }
}

TEST(Render, HalfCoveredColumnRoundsHalfUp) {
    const std::vector<SvgShape> shapes = {SvgShape{"#000000", {rect(1.5, 0, 4, 2)}}};
    const auto img = render(shapes, 5, 3, 1.0);
    for (int r = 0; r < 2; ++r) {
        EXPECT_EQ(px(img, r, 0), (Rgb{255, 255, 255}));
        // Black over half of a white pixel leaves 127.5, which is rounded up to 128.
        EXPECT_EQ(px(img, r, 1), (Rgb{128, 128, 128}));
        EXPECT_EQ(px(img, r, 2), (Rgb{0, 0, 0}));
        EXPECT_EQ(px(img, r, 3), (Rgb{0, 0, 0}));
        EXPECT_EQ(px(img, r, 4), (Rgb{255, 255, 255}));
    }
    EXPECT_EQ(px(img, 2, 2), (Rgb{255, 255, 255}));
}

TEST(Render, FillRules) {
    // A hole stays empty whatever its direction (two drawn rings: even-odd).
    for (const Subpath& hole : {rect(2, 2, 4, 4), rect_ccw(2, 2, 4, 4)}) {
        const std::vector<SvgShape> shapes = {SvgShape{"#FF0000", {rect(0, 0, 6, 6), hole}}};
        const auto img = render(shapes, 6, 6, 1.0);
        EXPECT_EQ(px(img, 3, 3), (Rgb{255, 255, 255}));
        EXPECT_EQ(px(img, 0, 0), (Rgb{255, 0, 0}));
    }
    // One ring that loops twice around the same square: nonzero fills it.
    const Subpath loop{{0, 0}, {L(4, 0), L(4, 4), L(0, 4), L(0, 0), L(4, 0), L(4, 4), L(0, 4), L(0, 0)}};
    // The ring has winding number 2 everywhere inside. The even-odd rule would leave it blank, so
    // the rule has to follow the number of drawn rings and not the number of turns.
    const std::vector<SvgShape> twice = {SvgShape{"#0000FF", {loop}}};
    EXPECT_EQ(px(render(twice, 4, 4, 1.0), 2, 2), (Rgb{0, 0, 255}));
}

TEST(Render, LaterShapesCoverEarlierOnesAndEmptyShapesAreNotRead) {
    const std::vector<SvgShape> shapes = {
        SvgShape{"#00FF00", {rect(0, 0, 4, 4)}},
        SvgShape{"not a colour", {Subpath{{1, 1}, {L(3, 1)}}}},  // draws nothing: never parsed
        SvgShape{"bad", {rect(-9, -9, -5, -5)}},                 // outside: never parsed
        SvgShape{"#0000ff", {rect(1, 1, 3, 3)}},
    };
    const auto img = render(shapes, 4, 4, 1.0);
    EXPECT_EQ(px(img, 0, 0), (Rgb{0, 255, 0}));
    EXPECT_EQ(px(img, 2, 2), (Rgb{0, 0, 255}));
    const std::vector<SvgShape> bad = {SvgShape{"#12", {rect(0, 0, 1, 1)}}};
    // The same kind of bad colour does raise an error once its shape covers pixels of the image.
    EXPECT_THROW(render(bad, 2, 2, 1.0), core::ValueError);
}

// The left edge at 0.5 half covers column 0 in every row, so a row counted twice or missed where
// two bands meet would differ from 128.
TEST(Render, TallShapeCrossesBandsWithoutSeams) {
    const std::vector<SvgShape> shapes = {SvgShape{"#000000", {rect(0.5, 0, 2.5, 200)}}};
    const auto img = render(shapes, 3, 200, 1.0);
    for (int r = 0; r < 200; ++r) {
        ASSERT_EQ(px(img, r, 0), (Rgb{128, 128, 128})) << r;
        ASSERT_EQ(px(img, r, 1), (Rgb{0, 0, 0})) << r;
    }
}

// (marker, payload) of a JPEG's segments up to the first scan.
std::vector<std::pair<int, Bytes>> segments(const Bytes& f) {
    std::vector<std::pair<int, Bytes>> out;
    std::size_t i = 2;
    while (i + 4 <= f.size() && f[i] == 0xff) {
        const int marker = f[i + 1];
        const std::size_t len = (std::size_t)(f[i + 2] << 8 | f[i + 3]);
        // The length includes its own two bytes, so the payload starts at i + 4 and ends at i + 2
        // + len.
        out.emplace_back(marker, Bytes(f.begin() + (std::ptrdiff_t)i + 4, f.begin() + (std::ptrdiff_t)(i + 2 + len)));
        // Entropy-coded data follows the scan header and has no segment lengths to step over.
        if (marker == 0xda) break;
        i += 2 + len;
    }
    return out;
}

// libjpeg's scaled luminance table for a quality, in zigzag order.
std::vector<int> luminance_table(int quality) {
    static const int base[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                 14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                 18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
    static const int zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                   12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                   35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                   58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    // Quality 80 gives a scale of 40, so the first entry is (16 * 40 + 50) / 100 = 6 in integer
    // division. The clamp keeps each entry within one byte and above zero.
    const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    std::vector<int> t(64);
    for (int i = 0; i < 64; ++i) t[i] = std::clamp((base[zigzag[i]] * scale + 50) / 100, 1, 255);
    return t;
}

TEST(JpegBytes, QualitySamplingDensityAndProfile) {
    // Height, width and channels, in that order; the decoded size at the end of the test confirms
    // it.
    raster::Image<std::uint8_t> img(20, 30, 3);
    for (std::size_t i = 0; i < img.size(); ++i) img[i] = (std::uint8_t)(i * 37 % 251);
    for (int quality : {QUALITY, 80}) {
        // The one-argument call checks that the default quality really is QUALITY.
        const Bytes f = quality == QUALITY ? jpeg_bytes(img) : jpeg_bytes(img, 80);
        bool baseline = false, density = false;
        std::vector<int> dqt;
        Bytes icc;
        for (const auto& [marker, p] : segments(f)) {
            if (marker == 0xc0) {
                baseline = true;
                ASSERT_EQ(p[5], 3);
                // Each component has three bytes: id, sampling factors and table number. 0x11
                // means one sample each way for all three, so the chroma is not reduced.
                for (int c = 0; c < 3; ++c) EXPECT_EQ(p[6 + 3 * c + 1], 0x11) << "4:4:4";
            } else if (marker == 0xc2) {
                ADD_FAILURE() << "progressive";
            } else if (marker == 0xe0 && std::memcmp(p.data(), "JFIF\0", 5) == 0) {
                // Unit 1 means dots per inch; the two densities after it are big-endian.
                density = p[7] == 1 && (p[8] << 8 | p[9]) == 300 && (p[10] << 8 | p[11]) == 300;
            } else if (marker == 0xe2 && std::memcmp(p.data(), "ICC_PROFILE\0", 12) == 0) {
                // The 12-byte signature is followed by a chunk number and a chunk count, so the
                // profile data starts at 14. Chunks are joined in file order in case the profile
                // is split over several segments.
                icc.insert(icc.end(), p.begin() + 14, p.end());
            } else if (marker == 0xdb && dqt.empty() && (p[0] & 0x0f) == 0) {
                dqt.assign(p.begin() + 1, p.begin() + 65);
            } else if (marker == 0xe1 || marker == 0xfe) {
                ADD_FAILURE() << "no EXIF block and no comment";
            }
        }
        EXPECT_TRUE(baseline);
        EXPECT_TRUE(density) << "300 dpi";
        EXPECT_EQ(dqt, luminance_table(quality)) << "quality " << quality;
        EXPECT_EQ(icc, *_srgb_icc());
    }
    const auto back = imageio::decode_bytes(jpeg_bytes(img));
    EXPECT_EQ(back.width(), 30);
    EXPECT_EQ(back.height(), 20);
}

TEST(TiffBytes, UncompressedRgbAt72Dpi) {
    raster::Image<std::uint8_t> img(5, 7, 3);
    for (std::size_t i = 0; i < img.size(); ++i) img[i] = (std::uint8_t)(i * 13);
    const Bytes f = tiff_bytes(img);
    // The process id keeps test runs at the same time from sharing a file.
    const auto path = std::filesystem::temp_directory_path() / ("velkin_tiff_" + std::to_string(::getpid()) + ".tif");
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before libtiff opens it.
    std::ofstream(path, std::ios::binary).write((const char*)f.data(), (std::streamsize)f.size());
    TIFF* t = TIFFOpen(path.string().c_str(), "r");
    ASSERT_NE(t, nullptr);
    // TIFFGetField writes through untyped variadic pointers, so these must have the exact types
    // libtiff uses for the tags: 16-bit integers here and floats for the resolutions.
    std::uint16_t compression = 0, bits = 0, spp = 0, unit = 0;
    float xres = 0, yres = 0;
    TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetField(t, TIFFTAG_RESOLUTIONUNIT, &unit);
    TIFFGetField(t, TIFFTAG_XRESOLUTION, &xres);
    TIFFGetField(t, TIFFTAG_YRESOLUTION, &yres);
    TIFFClose(t);
    std::filesystem::remove(path);
    EXPECT_EQ(compression, COMPRESSION_NONE);
    EXPECT_EQ(bits, 8);
    EXPECT_EQ(spp, 3);
    EXPECT_EQ(unit, RESUNIT_INCH);
    EXPECT_EQ(xres, 72.0f);
    EXPECT_EQ(yres, 72.0f);
    const auto back = imageio::decode_bytes(f);
    // The last pixel of the last row is compared, so missing or shifted rows would be likely to
    // show.
    EXPECT_EQ(back.rgba(4, 6, 1), img(4, 6, 1));
}

}  // namespace
}  // namespace velkin::writers
