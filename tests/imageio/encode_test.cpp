// Encoders: what they write must read back, and the JPEG and TIFF details
// (sampling, Huffman tables, density, ICC profile, resolution) must be there.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "imageio/codec.h"
#include "imageio/encode.h"

namespace velkin::imageio::testing {
namespace {

// Encodes small images, mostly seeded noise, and checks the output from two sides: decode_bytes
// must give the pixels back, and the raw bytes or libtiff's tags must show the settings. PNG and
// TIFF pixels are compared exactly, JPEG pixels by mean error because the format is lossy. The
// JPEG tests use segments() to reach marker payloads by offset.
TEST(EncodePng, RoundTripsEveryChannelCount) {
    for (int ch = 1; ch <= 4; ++ch) {
        SCOPED_TRACE(ch);
        raster::Image<std::uint8_t> img = noise_image(5, 7, ch, (std::uint32_t)ch);
        DecodedPicture pic = decode_bytes(encode_png(img));
        ASSERT_EQ(pic.width(), 7);
        ASSERT_EQ(pic.height(), 5);
        EXPECT_EQ(pic.has_alpha, ch == 2 || ch == 4);
        for (int r = 0; r < 5; ++r) {
            for (int c = 0; c < 7; ++c) {
                const std::uint8_t* s = &img(r, c);
                const std::uint8_t* d = &pic.rgba(r, c);
                // Grey fills all three colour channels and a missing alpha becomes 255, so the
                // two-channel sample {10, 200} must come back as {10, 10, 10, 200}.
                std::uint8_t want[4] = {s[0], s[ch >= 3 ? 1 : 0], s[ch >= 3 ? 2 : 0],
                                        (std::uint8_t)(ch == 2 ? s[1] : ch == 4 ? s[3] : 255)};
                ASSERT_EQ(std::vector<std::uint8_t>(d, d + 4), std::vector<std::uint8_t>(want, want + 4));
            }
        }
    }
}

TEST(EncodePng, RefusesOtherChannelCounts) {
    EXPECT_THROW(encode_png(raster::Image<std::uint8_t>(2, 2, 5)), core::ValueError);
    // Three channels are fine here; it is the zero height that must be refused.
    EXPECT_THROW(encode_png(raster::Image<std::uint8_t>(0, 2, 3)), core::ValueError);
}

// The marker segments of a JPEG up to the first scan: (marker, payload).
std::vector<std::pair<int, Bytes>> segments(const Bytes& f) {
    std::vector<std::pair<int, Bytes>> out;
    // Starts after the two-byte SOI marker, which has no length field.
    std::size_t i = 2;
    while (i + 4 <= f.size() && f[i] == 0xff) {
        int marker = f[i + 1];
        // The big-endian length counts its own two bytes but not the marker: a length of 17 means
        // 15 payload bytes, and the next marker is 19 bytes further on.
        std::size_t len = (std::size_t)(f[i + 2] << 8 | f[i + 3]);
        out.emplace_back(marker, Bytes(f.begin() + (std::ptrdiff_t)i + 4, f.begin() + (std::ptrdiff_t)(i + 2 + len)));
        // Entropy-coded data without a length follows this segment, so the walk cannot go on by
        // lengths.
        if (marker == 0xda) break;
        i += 2 + len;
    }
    return out;
}

TEST(EncodeJpeg, FullChromaOptimisedTablesDensityAndProfile) {
    raster::Image<std::uint8_t> img = noise_image(16, 24, 3);
    Bytes icc = srgb_icc_profile();
    Bytes f = encode_jpeg(img, {90, 299.5, icc});
    bool sof = false, jfif = false;
    Bytes icc_back;
    int dht = 0;
    // libjpeg's standard luminance DC table counts (Annex K), which the
    // optimised tables replace.
    const Bytes standard_dc = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
    for (auto& [marker, p] : segments(f)) {
        if (marker == 0xc0) {  // baseline SOF
            sof = true;
            ASSERT_EQ(p[5], 3);
            // From byte 6 on, each component takes three bytes: id, sampling factors, quantisation
            // table. 0x11 is 1x1, and with all three equal the chroma is not subsampled.
            for (int c = 0; c < 3; ++c) EXPECT_EQ(p[6 + 3 * c + 1], 0x11) << "component " << c;
        } else if (marker == 0xe0 && p.size() >= 12 && std::memcmp(p.data(), "JFIF\0", 5) == 0) {
            jfif = true;
            EXPECT_EQ(p[7], 1);                  // dots per inch
            EXPECT_EQ(p[8] << 8 | p[9], 300);    // 299.5 rounds half to even
            EXPECT_EQ(p[10] << 8 | p[11], 300);
        } else if (marker == 0xe2 && p.size() > 14 && std::memcmp(p.data(), "ICC_PROFILE\0", 12) == 0) {
            // A profile may be split over several segments. The 12-byte signature, the sequence
            // number and the segment count are dropped, and the pieces are joined in file order.
            icc_back.insert(icc_back.end(), p.begin() + 14, p.end());
        } else if (marker == 0xc4) {
            ++dht;
            // The first byte holds table class and id, 0x00 being DC table 0; the next 16 bytes
            // count the codes of each length.
            if (p[0] == 0x00) {
                EXPECT_NE(Bytes(p.begin() + 1, p.begin() + 17), standard_dc);
            }
        }
    }
    EXPECT_TRUE(sof);
    EXPECT_TRUE(jfif);
    EXPECT_GT(dht, 0);
    EXPECT_EQ(icc_back, icc);

    DecodedPicture pic = decode_bytes(f);
    ASSERT_EQ(pic.width(), 24);
    double err = 0;
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 24; ++c)
            for (int k = 0; k < 3; ++k) err += std::abs((int)pic.rgba(r, c, k) - (int)img(r, c, k));
    EXPECT_LT(err / (16 * 24 * 3), 12.0);  // noise at quality 90, full chroma
}

TEST(EncodeJpeg, NoDensityWithoutDpiAndQualityMatters) {
    raster::Image<std::uint8_t> img = noise_image(32, 32, 3);
    Bytes plain = encode_jpeg(img, {.quality = 50});
    for (auto& [marker, p] : segments(plain)) {
        if (marker == 0xe0) {
            EXPECT_EQ(p[7], 0);  // aspect ratio only
        }
    }
    EXPECT_LT(plain.size(), encode_jpeg(img, {.quality = 95}).size());
    EXPECT_THROW(encode_jpeg(raster::Image<std::uint8_t>(2, 2, 4)), core::ValueError);
}

TEST(EncodeTiff, UncompressedRgbAt72Dpi) {
    raster::Image<std::uint8_t> img = noise_image(9, 11, 3);
    Bytes f = encode_tiff_rgb(img);
    DecodedPicture pic = decode_bytes(f);
    ASSERT_EQ(pic.format, Format::TIFF);
    ASSERT_EQ(pic.width(), 11);
    ASSERT_EQ(pic.height(), 9);
    for (int r = 0; r < 9; ++r)
        for (int c = 0; c < 11; ++c)
            for (int k = 0; k < 3; ++k) ASSERT_EQ(pic.rgba(r, c, k), img(r, c, k));

    // libtiff opens a path, so the bytes go through a temporary file to have their tags read.
    TempDir dir;
    auto path = dir.file("p.tif", f);
    TIFF* t = TIFFOpen(path.string().c_str(), "r");
    ASSERT_NE(t, nullptr);
    // Starting from zero makes a tag that is not found fail its check below.
    float xres = 0, yres = 0;
    std::uint16_t unit = 0, compression = 0, photometric = 0;
    TIFFGetField(t, TIFFTAG_XRESOLUTION, &xres);
    TIFFGetField(t, TIFFTAG_YRESOLUTION, &yres);
    TIFFGetField(t, TIFFTAG_RESOLUTIONUNIT, &unit);
    TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFClose(t);
    EXPECT_EQ(xres, 72.f);
    EXPECT_EQ(yres, 72.f);
    EXPECT_EQ(unit, RESUNIT_INCH);
    EXPECT_EQ(compression, COMPRESSION_NONE);
    EXPECT_EQ(photometric, PHOTOMETRIC_RGB);
}

TEST(SrgbProfile, IsAnRgbDisplayProfile) {
    Bytes p = srgb_icc_profile();
    // A profile has a 128-byte header and a four-byte tag count, so every offset read below is in
    // range.
    ASSERT_GE(p.size(), 132u);
    std::uint32_t declared = (std::uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
    EXPECT_EQ(declared, p.size());
    EXPECT_EQ(std::string(p.begin() + 36, p.begin() + 40), "acsp");
    EXPECT_EQ(std::string(p.begin() + 16, p.begin() + 20), "RGB ");
    EXPECT_EQ(std::string(p.begin() + 12, p.begin() + 16), "mntr");
}

}  // namespace
}  // namespace velkin::imageio::testing

TEST(SrgbProfile, SameBytesEveryCall) {
    auto a = velkin::imageio::srgb_icc_profile();
    auto b = velkin::imageio::srgb_icc_profile();
    ASSERT_GE(a.size(), 128u);
    EXPECT_EQ(a, b);
    // These two bytes hold the year of the header's creation date; a profile stamped with the
    // current time would fail here even if both calls fell in the same second.
    EXPECT_EQ(a[24], 0x07);
    EXPECT_EQ(a[25], 0xD0);
}
