// The extra files of a drawing.
#include "writers/extras.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "imageio/codec.h"
#include "writers/preview.h"

namespace velkin::writers {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using platform::OutputFiles;

Segment L(double x, double y) { return Segment::line({x, y}); }

const std::vector<SvgShape> DRAWING = {
    SvgShape{"#C02020", {Subpath{{2, 2}, {L(18, 2), L(18, 8), L(2, 8), L(2, 2)}}}},
};

// Walks the segments after the two-byte start marker. The big-endian length counts its own two
// bytes but not the marker, hence the step of 2 + len. In a baseline frame header (0xc0) the
// height comes before the width, and the pair returned is width first; without such a header it is
// (0, 0).
std::pair<int, int> jpeg_size(const Bytes& f) {
    for (std::size_t i = 2; i + 9 < f.size();) {
        if (f[i] != 0xff) break;
        const int marker = f[i + 1];
        const std::size_t len = (std::size_t)(f[i + 2] << 8 | f[i + 3]);
        if (marker == 0xc0) return {f[i + 7] << 8 | f[i + 8], f[i + 5] << 8 | f[i + 6]};
        i += 2 + len;
    }
    return {0, 0};
}

TEST(Extras, OnlyTheRequestedFilesJpegFirst) {
    EXPECT_TRUE(_extras(DRAWING, 20, 10, "pic", {{"svg", "out/pic.svg"}}).empty());

    const OutputFiles one = _extras(DRAWING, 20, 10, "pic", {{"svg", "out/pic.svg"}, {"jpg", "out/pic.jpg"}});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].first, fs::path("out/pic.jpg"));

    // The request names eps before jpg, yet the JPEG must come out first, so the output order does
    // not follow the request order.
    const OutputFiles both =
        _extras(DRAWING, 20, 10, "caf\xC3\xA9 \xE2\x9C\x93", {{"eps", "o/p.eps"}, {"svg", "o/p.svg"}, {"jpg", "o/p.jpg"}});
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].first, fs::path("o/p.jpg"));
    EXPECT_EQ(both[1].first, fs::path("o/p.eps"));

    // The JPEG at the preview scale: 20 x 10 units at sqrt(16e6 / 200).
    const double s = writers::preview_scale(20, 10);
    EXPECT_EQ(jpeg_size(both[0].second), std::make_pair((int)std::nearbyint(20 * s), (int)std::nearbyint(10 * s)));

    // The EPS: binary header, the ASCII document with the printable title,
    // then a TIFF thumbnail at the EPS preview scale.
    const Bytes& eps = both[1].second;
    ASSERT_GT(eps.size(), 30u);
    EXPECT_EQ(Bytes(eps.begin(), eps.begin() + 4), (Bytes{0xC5, 0xD0, 0xD3, 0xC6}));
    // The words of the binary EPS header are little-endian: length of the PostScript at 8, offset
    // of the TIFF at 20 and its length at 24.
    const auto u32 = [&](std::size_t at) {
        return (std::uint32_t)eps[at] | eps[at + 1] << 8 | eps[at + 2] << 16 | (std::uint32_t)eps[at + 3] << 24;
    };
    const std::string ps(eps.begin() + 30, eps.begin() + 30 + u32(8));
    EXPECT_EQ(ps.rfind("%!PS-Adobe-3.0 EPSF-3.0\n", 0), 0u);
    // One underscore stands for each non-ASCII character, not each byte: the two-byte letter and
    // the three-byte check mark give one each, and the space between them stays.
    EXPECT_NE(ps.find("%%Title: caf_ _\n"), std::string::npos);
    EXPECT_NE(ps.find("%%Creator: velkinSVG "), std::string::npos);
    for (unsigned char ch : ps) ASSERT_TRUE(ch == '\n' || (ch >= 32 && ch <= 126));
    const Bytes tiff(eps.begin() + u32(20), eps.end());
    ASSERT_EQ(tiff.size(), u32(24));
    const imageio::DecodedPicture thumb = imageio::decode_bytes(tiff);
    EXPECT_EQ(thumb.format, imageio::Format::TIFF);
    const double t = writers::preview_scale(20, 10, writers::EPS_PREVIEW_MP, writers::EPS_PREVIEW_SIDE);
    EXPECT_EQ(thumb.width(), (int)std::nearbyint(20 * t));
    EXPECT_EQ(thumb.height(), (int)std::nearbyint(10 * t));
    // The centre pixel lies near (10, 5), inside the rectangle, so its red channel is that of
    // #C02020.
    EXPECT_EQ(thumb.rgba(thumb.height() / 2, thumb.width() / 2, 0), 0xC0);
}

}  // namespace
}  // namespace velkin::writers
