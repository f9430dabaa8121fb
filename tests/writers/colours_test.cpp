/*
 * Checks how an SVG file is reduced to fill colours with their counts, and how near colours are
 * paired into a merge map. Most tests build a file through drawing(), so the SVG writer's output
 * is what gets read back; hand-written markup serves where the exact text or a broken file
 * matters. The merge tests rely on the Lab distance computed here, and two of them assert their
 * distances first, so a changed colour conversion shows up there before the map is compared.
 */
#include "writers/colours.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/lab.h"
#include "writers/svgread.h"
#include "writers/svgwriter.h"

namespace velkin::writers {
namespace {

namespace fs = std::filesystem;

class ColoursTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep tests that run at the same time out of each other's
        // folders.
        dir_ = fs::temp_directory_path() /
               ("velkin_colours_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

    // A document with one square shape per fill, in order.
    fs::path drawing(const std::vector<std::string>& fills) {
        std::vector<SvgShape> shapes;
        // Unit squares start at every second unit, so they never touch. Three fills give an
        // artboard 6 wide; no fills give width 0. Each call overwrites the same d.svg.
        double x = 0;
        for (const std::string& f : fills) {
            shapes.push_back(SvgShape{f, {Subpath{{x, 0}, {Segment::line({x + 1, 0}), Segment::line({x + 1, 1}),
                                                           Segment::line({x, 1})}}}});
            x += 2;
        }
        return write("d.svg", build_svg(shapes, x, 1));
    }

    fs::path dir_;
};

// Straight-line distance in Lab. Both arguments must be a # and six hex digits: "#336699" splits
// into 51, 102 and 153.
float distance(const char* a, const char* b) {
    auto lab = [](const char* hex) {
        const int v = std::stoi(std::string(hex + 1), nullptr, 16);
        return core::srgb_to_lab(float(v >> 16), float((v >> 8) & 255), float(v & 255));
    };
    const core::Lab p = lab(a), q = lab(b);
    const float d0 = p[0] - q[0], d1 = p[1] - q[1], d2 = p[2] - q[2];
    return std::sqrt(d0 * d0 + d1 * d1 + d2 * d2);
}

TEST_F(ColoursTest, CountsMostUsedFirstTiesInFirstMetOrder) {
    // The two spellings of 0000CC are one colour with count 2. It ties with AA0000, which was met
    // earlier and so comes first.
    const auto p = drawing({"#00BB00", "#AA0000", "#0000cc", "#AA0000", "#0000CC", "#111111"});
    const std::vector<ColourCount> expected = {
        {"#AA0000", 2}, {"#0000CC", 2}, {"#00BB00", 1}, {"#111111", 1}};
    EXPECT_EQ(colours(p), expected);
}

TEST_F(ColoursTest, AShapeCountsOnceLowerCaseIsListedUpper) {
    const auto p = write("d.svg",
                         "<svg viewBox=\"0 0 10 10\"><style>.st0{fill-rule:evenodd;fill:#aa00ff;}</style>\n"
                         "<path class=\"st0\" d=\"M0,0h4v4h-4zM1,1h1v1h-1z\"/>\n</svg>\n");
    EXPECT_EQ(colours(p), (std::vector<ColourCount>{{"#AA00FF", 1}}));
}

TEST_F(ColoursTest, EmptyDrawingAndFailures) {
    const auto empty = drawing({});
    EXPECT_TRUE(colours(empty).empty());
    EXPECT_TRUE(similar_map(empty).empty());

    // Gives "none" when nothing is thrown; an exception of another type escapes and fails the
    // test.
    auto kind_of = [](const fs::path& p) -> std::string {
        try {
            colours(p);
        } catch (const core::Error& e) {
            return e.kind();
        }
        return "none";
    };
    EXPECT_EQ(kind_of(dir_ / "missing.svg"), "FileNotFoundError");
    EXPECT_EQ(kind_of(dir_), "IsADirectoryError");
    // The byte C3 opens a two-byte UTF-8 sequence, and the parenthesis after it cannot continue
    // one.
    EXPECT_EQ(kind_of(write("bad.svg", "viewBox=\"0 0 1 1\" \xc3(")), "UnicodeDecodeError");
    EXPECT_EQ(kind_of(write("nobox.svg", "<svg><path class=\"st0\" d=\"M0 0h1v1z\"/></svg>")), "ValueError");
    try {
        colours(dir_ / "missing.svg");
    } catch (const core::Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("[Errno 2] No such file or directory: '", 0), 0u) << e.what();
    }
}

TEST_F(ColoursTest, SimilarMapMergesIntoTheFirstKeptColourOnly) {
    // Greys: A and B, and B and C, lie within 6; A and C do not.
    const char *A = "#808080", *B = "#888888", *C = "#909090";
    ASSERT_LT(distance(A, B), 6.0f);
    ASSERT_LT(distance(B, C), 6.0f);
    ASSERT_GE(distance(A, C), 6.0f);
    // Counts are A 3, B 2, C 1. B merges into A, and C, near only to B, stays because merges do
    // not chain.
    const auto p = drawing({C, B, A, B, A, A});
    EXPECT_EQ(similar_map(p), (ColourMap{{B, A}}));  // C is kept: B is no kept colour
    EXPECT_TRUE(similar_map(p, 0.0).empty());
    EXPECT_TRUE(similar_map(p, -1.0).empty());
}

TEST_F(ColoursTest, SimilarMapPrefersTheMoreUsedOverTheNearer) {
    const char *A = "#808080", *B = "#8C8C8C", *C = "#8A8A8A";
    const double de = 4.0;
    ASSERT_GE(distance(A, B), de);
    ASSERT_LT(distance(A, C), de);
    ASSERT_LT(distance(B, C), distance(A, C));
    // A and B are both kept, being at least 4 apart. C lies nearer to B but goes to A, which is
    // used 3 times against 2.
    const auto p = drawing({A, A, A, B, B, C});
    EXPECT_EQ(similar_map(p, de), (ColourMap{{C, A}}));
}

TEST_F(ColoursTest, SimilarMapThresholdIsStrict) {
    const char *A = "#336699", *B = "#34679A";
    const double d = distance(A, B);
    const auto p = drawing({A, A, B});
    EXPECT_TRUE(similar_map(p, d).empty());
    // nextafter gives the smallest double above d, so the pair merges as soon as the limit exceeds
    // its distance at all.
    EXPECT_EQ(similar_map(p, std::nextafter(d, 100.0)), (ColourMap{{B, A}}));
}

}  // namespace
}  // namespace velkin::writers
