// EXIF orientation in every container, the XMP fallback, the eight
// transposes and the upright float picture of load_rgba.
#include <gtest/gtest.h>

#include <utility>

#include "fixtures.h"
#include "imageio/codec.h"
#include "imageio/encode.h"

namespace velkin::imageio::testing {
namespace {

raster::Image<std::uint8_t> tiny_rgb() { return flat(2, 3, {50, 60, 70}); }

struct Carrier {
    const char* name;
    std::function<Bytes(int)> make;  // a file carrying this orientation
};

std::vector<Carrier> carriers() {
    return {
        {"png_exif", [](int o) { return rgb_png(tiny_rgb(), {png_chunk("eXIf", exif_block(o))}); }},
        {"png_exif_after_image_data", [](int o) { return rgb_png(tiny_rgb(), {}, {png_chunk("eXIf", exif_block(o, true))}); }},
        {"png_raw_profile", [](int o) { return rgb_png(tiny_rgb(), {raw_profile_ztxt(exif_block(o, false, true))}); }},
        {"png_xmp", [](int o) { return rgb_png(tiny_rgb(), {xmp_itxt(xmp_packet(o))}); }},
        {"jpeg_exif_le", [](int o) { return with_segment(encode_jpeg(tiny_rgb()), 0xe1, exif_app1(o)); }},
        {"jpeg_exif_be", [](int o) { return with_segment(encode_jpeg(tiny_rgb()), 0xe1, exif_app1(o, true)); }},
        {"jpeg_xmp", [](int o) { return with_segment(encode_jpeg(tiny_rgb()), 0xe1, xmp_app1(xmp_packet(o, true))); }},
        {"webp_exif",
         [](int o) { return webp_with_chunks(webp_lossless(flat(2, 3, {1, 2, 3, 255})), {{"EXIF", exif_block(o)}}); }},
        {"webp_xmp",
         [](int o) {
             std::string x = xmp_packet(o);
             return webp_with_chunks(webp_lossless(flat(2, 3, {1, 2, 3, 255})), {{"XMP ", Bytes(x.begin(), x.end())}});
         }},
        {"tiff_tag",
         [](int o) {
             return libtiff_file(
                 [o](TIFF* t) {
                     tiff_basic(t, 3, 2, 8, 1, PHOTOMETRIC_MINISBLACK);
                     TIFFSetField(t, TIFFTAG_ORIENTATION, o);
                 },
                 tiff_strip(Bytes(6, 9)));
         }},
    };
}

TEST(Orientation, FoundInEveryContainer) {
    for (const Carrier& c : carriers()) {
        for (int o : {1, 3, 6, 8}) {
            SCOPED_TRACE(std::string(c.name) + " orientation " + std::to_string(o));
            Bytes f = c.make(o);
            EXPECT_EQ(read_header_bytes(f).orientation, o);
            DecodedPicture pic = decode_bytes(f);
            EXPECT_EQ(pic.orientation, o);
            EXPECT_EQ(pic.width(), 3);  // stored size: the decode does not rotate
            EXPECT_EQ(pic.height(), 2);
        }
    }
}

TEST(Orientation, ExifWinsOverXmpAndMissingMeansOne) {
    Bytes both = with_segment(with_segment(encode_jpeg(tiny_rgb()), 0xe1, xmp_app1(xmp_packet(6))), 0xe1, exif_app1(3));
    EXPECT_EQ(read_header_bytes(both).orientation, 3);
    // An EXIF block without the tag leaves the XMP entry in charge.
    Bytes exif_empty = exif_block(1);
    exif_empty[10] = 0x13;  // tag 0x0113 is not Orientation
    Bytes xmp_only = rgb_png(tiny_rgb(), {png_chunk("eXIf", exif_empty), xmp_itxt(xmp_packet(5))});
    EXPECT_EQ(read_header_bytes(xmp_only).orientation, 5);
    // Out of range values count as 1.
    EXPECT_EQ(read_header_bytes(rgb_png(tiny_rgb(), {png_chunk("eXIf", exif_block(9))})).orientation, 1);
    EXPECT_EQ(read_header_bytes(rgb_png(tiny_rgb())).orientation, 1);
}

TEST(Orientation, EightTransposes) {
    // Stored 2 x 3:  a b c / d e f
    raster::Image<std::uint8_t> img(2, 3, 1);
    for (int i = 0; i < 6; ++i) img[(std::size_t)i] = (std::uint8_t)('a' + i);
    struct Want {
        int o, h, w;
        const char* pixels;  // row-major
    };
    const Want wants[] = {{1, 2, 3, "abcdef"}, {2, 2, 3, "cbafed"}, {3, 2, 3, "fedcba"}, {4, 2, 3, "defabc"},
                          {5, 3, 2, "adbecf"}, {6, 3, 2, "daebfc"}, {7, 3, 2, "fcebda"}, {8, 3, 2, "cfbead"}};
    for (const Want& w : wants) {
        raster::Image<std::uint8_t> out = apply_orientation(img, w.o);
        ASSERT_EQ(out.height(), w.h) << w.o;
        ASSERT_EQ(out.width(), w.w) << w.o;
        EXPECT_EQ(std::string(out.data(), out.data() + out.size()), w.pixels) << "orientation " << w.o;
    }
}

TEST(LoadRgba, AppliesOrientationSix) {
    // Stored 300 wide and 200 high, a red block in the stored top-left corner.
    raster::Image<std::uint8_t> img = flat(200, 300, {255, 255, 255});
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c) img(r, c, 1) = img(r, c, 2) = 0;
    TempDir dir;
    auto path = dir.file("rotated.jpg", with_segment(encode_jpeg(img, {.quality = 95}), 0xe1, exif_app1(6)));
    raster::Image<float> rgba = load_rgba(path);
    ASSERT_EQ(rgba.height(), 300);
    ASSERT_EQ(rgba.width(), 200);
    ASSERT_EQ(rgba.channels(), 4);
    // Turned a quarter clockwise, the stored top-left lands top-right.
    EXPECT_GT(rgba(4, 195, 0), 200.f);
    EXPECT_LT(rgba(4, 195, 1), 60.f);
    EXPECT_GT(rgba(4, 4, 1), 200.f);
    EXPECT_EQ(rgba(150, 100, 3), 255.f);
}

TEST(LoadRgba, WholeNumbersAndContentsDecideTheFormat) {
    // Also a picture of several blocks of rows, its rows no whole number of
    // sixteen values.
    for (auto [h, w] : {std::pair{3, 4}, std::pair{67, 45}}) {
        raster::Image<std::uint8_t> img = noise_image(h, w, 4);
        TempDir dir;
        auto path = dir.file("actually_png.jpg", rgb_png(img));
        raster::Image<float> rgba = load_rgba(path);
        ASSERT_EQ(rgba.height(), h);
        ASSERT_EQ(rgba.width(), w);
        for (std::size_t i = 0; i < img.size(); ++i) ASSERT_EQ(rgba[i], (float)img[i]);
        EXPECT_EQ(decode_file(path).format, Format::PNG);
        // The file is closed: it can go at once.
        EXPECT_TRUE(std::filesystem::remove(path));
    }
}

TEST(LoadRgba, GreyAndPaletteBecomeRgba) {
    TempDir dir;
    auto grey = dir.file("g.png", make_png(1, 8, 0, {{42}}));
    raster::Image<float> g = load_rgba(grey);
    EXPECT_EQ(std::vector<float>(g.data(), g.data() + 4), (std::vector<float>{42, 42, 42, 255}));
    auto pal = dir.file("p.gif", make_gif(1, 1, {0x102030}, {GifFrame{0, 0, 1, 1, {0}, -1}}));
    raster::Image<float> p = load_rgba(pal);
    EXPECT_EQ(std::vector<float>(p.data(), p.data() + 4), (std::vector<float>{16, 32, 48, 255}));
}

}  // namespace
}  // namespace velkin::imageio::testing
