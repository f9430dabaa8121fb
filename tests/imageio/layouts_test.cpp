// Sample layouts of PNG, JPEG, GIF, WebP and BMP: each file made here must
// decode to the stated RGBA values.
#include "cases.h"
#include "imageio/encode.h"

namespace velkin::imageio::testing {
namespace {

// Packs each value as two bytes, high byte first, which is how PNG stores both 16-bit samples and
// tRNS colour keys: {0x1234} becomes 12 34. The same helper therefore builds rows and tRNS data
// below.
Bytes be16s(std::initializer_list<std::uint32_t> v) {
    Bytes b;
    for (auto x : v) put16be(b, x);
    return b;
}

// ---- PNG ------------------------------------------------------------------------

std::vector<LayoutCase> png_cases() {
    // make_png takes width, bit depth, colour type, the rows and then extra chunks; after it come
    // the expected width, height and transparency flag, and pixels as {row, column, RGBA}. A
    // 16-bit sample keeps its upper byte, so 511 (0x01ff) gives 1, not a rounded 2. A colour key
    // is matched before that cut: 0x1234 and 0x1235 both show as 0x12, but only the first turns
    // transparent. Narrow greys are stretched to 0..255: 0x1b holds the 2-bit samples 0, 1, 2, 3,
    // and sample 1 becomes 85.
    return {
        {"grey16_truncates", [] { return make_png(6, 16, 0, {be16s({0, 255, 256, 511, 512, 65535})}); }, 6, 1, false,
         {{0, 0, {0, 0, 0, 255}}, {0, 1, {0, 0, 0, 255}}, {0, 2, {1, 1, 1, 255}}, {0, 3, {1, 1, 1, 255}},
          {0, 4, {2, 2, 2, 255}}, {0, 5, {255, 255, 255, 255}}}},
        {"palette_transparency",
         [] {
             return make_png(2, 8, 3, {{0, 1}}, {png_chunk("PLTE", {10, 20, 30, 200, 100, 50}), png_chunk("tRNS", {0})});
         },
         2, 1, true, {{0, 0, {10, 20, 30, 0}}, {0, 1, {200, 100, 50, 255}}}},
        {"rgb_colour_key",
         [] { return make_png(2, 8, 2, {{1, 2, 3, 1, 2, 4}}, {png_chunk("tRNS", be16s({1, 2, 3}))}); }, 2, 1, true,
         {{0, 0, {1, 2, 3, 0}}, {0, 1, {1, 2, 4, 255}}}},
        {"grey16_colour_key_compares_all_bits",
         [] { return make_png(2, 16, 0, {be16s({0x1234, 0x1235})}, {png_chunk("tRNS", be16s({0x1234}))}); }, 2, 1,
         true, {{0, 0, {0x12, 0x12, 0x12, 0}}, {0, 1, {0x12, 0x12, 0x12, 255}}}},
        {"rgb16_upper_byte", [] { return make_png(1, 16, 2, {be16s({0x12ab, 0x34cd, 0xfe01})}); }, 1, 1, false,
         {{0, 0, {0x12, 0x34, 0xfe, 255}}}},
        {"grey_alpha16_upper_byte", [] { return make_png(1, 16, 4, {be16s({0xabcd, 0x80ff})}); }, 1, 1, true,
         {{0, 0, {0xab, 0xab, 0xab, 0x80}}}},
        {"grey1", [] { return make_png(3, 1, 0, {{0xa0}}); }, 3, 1, false,
         {{0, 0, {255, 255, 255, 255}}, {0, 1, {0, 0, 0, 255}}, {0, 2, {255, 255, 255, 255}}}},
        {"grey2_spreads", [] { return make_png(4, 2, 0, {{0x1b}}); }, 4, 1, false,
         {{0, 0, {0, 0, 0, 255}}, {0, 1, {85, 85, 85, 255}}, {0, 3, {255, 255, 255, 255}}}},
        {"rgba_straight", [] { return make_png(1, 8, 6, {{10, 20, 30, 40}}); }, 1, 1, true,
         {{0, 0, {10, 20, 30, 40}}}},
        {"two_rows", [] { return make_png(1, 8, 0, {{7}, {9}}); }, 1, 2, false,
         {{0, 0, {7, 7, 7, 255}}, {1, 0, {9, 9, 9, 255}}}},
    };
}

// The leading :: is needed because a bare testing here would name velkin::imageio::testing. The
// instantiated suite is registered as Png/PngLayout, so the plain TEST on PngLayout below does not
// clash with it.
class PngLayout : public ::testing::TestWithParam<LayoutCase> {};
TEST_P(PngLayout, Decodes) { check_layout(GetParam(), Format::PNG); }
INSTANTIATE_TEST_SUITE_P(Png, PngLayout, ::testing::ValuesIn(png_cases()), case_name);

// With 9 rows and 11 columns all seven interlace passes hold pixels, and the last 8 x 8 blocks are
// incomplete in both directions. Noise makes a misplaced pixel show up, which a flat picture would
// hide.
TEST(PngLayout, InterlacedDecodesWhole) {
    raster::Image<std::uint8_t> img = noise_image(9, 11, 3);
    DecodedPicture pic = decode_bytes(interlaced_png(img));
    // ASSERT stops the test on a wrong size, so the loops below cannot index outside the decoded
    // picture.
    ASSERT_EQ(pic.width(), 11);
    ASSERT_EQ(pic.height(), 9);
    for (int r = 0; r < 9; ++r)
        for (int c = 0; c < 11; ++c)
            for (int k = 0; k < 3; ++k) ASSERT_EQ(pic.rgba(r, c, k), img(r, c, k)) << r << "," << c;
}

// ---- JPEG -----------------------------------------------------------------------

std::vector<LayoutCase> jpeg_cases() {
    // Ink amounts in the order C, M, Y, K. They are static because the lambdas below capture
    // nothing and run after this function has returned. Full magenta and yellow leave pure red;
    // black at 128 leaves 255 - 128 = 127 in each channel.
    static const std::uint8_t red_ink[4] = {0, 255, 255, 0}, half_black[4] = {0, 0, 0, 128};
    // JPEG is lossy, so these cases end with a number from 1 to 3 that the PNG cases leave out.
    // Flat pictures keep the coding error small. The same red ink must come out as the same red
    // through plain Adobe CMYK and through YCCK.
    return {
        {"rgb_is_opaque", [] { return encode_jpeg(flat(8, 8, {200, 100, 50}), {.quality = 95}); }, 8, 8, false,
         {{0, 0, {200, 100, 50, 255}}, {7, 7, {200, 100, 50, 255}}}, 3},
        {"grey", [] { return encode_jpeg(flat(8, 8, {77}), {.quality = 95}); }, 8, 8, false, {{3, 3, {77, 77, 77, 255}}}, 1},
        {"cmyk_adobe_inverted", [] { return cmyk_jpeg(8, 8, red_ink, true); }, 8, 8, false,
         {{4, 4, {255, 0, 0, 255}}}, 2},
        {"cmyk_plain", [] { return cmyk_jpeg(8, 8, half_black, false); }, 8, 8, false,
         {{4, 4, {127, 127, 127, 255}}}, 2},
        {"ycck_adobe", [] { return cmyk_jpeg(8, 8, red_ink, true, true); }, 8, 8, false,
         {{4, 4, {255, 0, 0, 255}}}, 3},
    };
}

class JpegLayout : public ::testing::TestWithParam<LayoutCase> {};
TEST_P(JpegLayout, Decodes) { check_layout(GetParam(), Format::JPEG); }
INSTANTIATE_TEST_SUITE_P(Jpeg, JpegLayout, ::testing::ValuesIn(jpeg_cases()), case_name);

// ---- GIF ------------------------------------------------------------------------

const std::vector<std::uint32_t> gif_colours = {0xff0000, 0x00ff00, 0x0000ff, 0xffffff};

// A GifFrame is given as left, top, width, height, palette indices and transparent index, with -1
// for none. Screen pixels outside the frame have two expected results: with transparent index 2
// they take that entry's blue at alpha 0, and with no transparent index they take screen colour 1,
// an opaque green.
std::vector<LayoutCase> gif_cases() {
    return {
        {"animation_first_frame",
         [] {
             // Index 3 is transparent, so pixel (0, 3) keeps the palette's white but has alpha 0.
             // Row 1 is 3 2 1 0, which puts index 2, blue, at (1, 1).
             GifFrame a{0, 0, 4, 2, {0, 1, 2, 3, 3, 2, 1, 0}, 3};
             // This frame would paint the whole screen green, so the red and blue expected below
             // show that only the first frame counts.
             GifFrame b{0, 0, 4, 2, Bytes(8, 1), -1};
             return make_gif(4, 2, gif_colours, {a, b});
         },
         4, 2, true, {{0, 0, {255, 0, 0, 255}}, {0, 3, {255, 255, 255, 0}}, {1, 1, {0, 0, 255, 255}}}},
        {"frame_inside_screen",
         [] { return make_gif(4, 4, gif_colours, {GifFrame{1, 1, 2, 2, Bytes(4, 0), 2}}); }, 4, 4, true,
         {{0, 0, {0, 0, 255, 0}}, {1, 1, {255, 0, 0, 255}}, {2, 2, {255, 0, 0, 255}}, {3, 3, {0, 0, 255, 0}}}},
        {"opaque_background_is_screen_colour",
         [] { return make_gif(3, 1, gif_colours, {GifFrame{0, 0, 1, 1, Bytes(1, 0), -1}}, 1); }, 3, 1, false,
         {{0, 0, {255, 0, 0, 255}}, {0, 2, {0, 255, 0, 255}}}},
        {"interlaced",
         [] {
             // The indices are listed in picture order, while an interlaced file stores rows 0, 8,
             // 4, 2, 6, 1, 3, 5, 7, 9. A decoder that skipped the reordering would put row 8,
             // index 0, on row 1 and show red where green is expected.
             GifFrame f{0, 0, 1, 10, {0, 1, 2, 3, 0, 1, 2, 3, 0, 1}, -1, true};
             return make_gif(1, 10, gif_colours, {f});
         },
         1, 10, false,
         {{0, 0, {255, 0, 0, 255}}, {1, 0, {0, 255, 0, 255}}, {3, 0, {255, 255, 255, 255}},
          {6, 0, {0, 0, 255, 255}}, {9, 0, {0, 255, 0, 255}}}},
    };
}

class GifLayout : public ::testing::TestWithParam<LayoutCase> {};
TEST_P(GifLayout, Decodes) { check_layout(GetParam(), Format::GIF); }
INSTANTIATE_TEST_SUITE_P(Gif, GifLayout, ::testing::ValuesIn(gif_cases()), case_name);

// ---- WebP -----------------------------------------------------------------------

std::vector<LayoutCase> webp_cases() {
    // Lossless pixels must match exactly, while the lossy case samples the middle of a flat square
    // and ends with the number 5. The transparency flag is false where the source has an alpha
    // channel that is 255 throughout.
    return {
        {"lossless_alpha",
         [] {
             // One row of two RGBA pixels makes exactly the 8 bytes copied in. The second pixel's
             // colour must survive beside alpha 128, so the expected values are not premultiplied.
             raster::Image<std::uint8_t> img(1, 2, 4);
             const std::uint8_t px[] = {10, 20, 30, 255, 40, 50, 60, 128};
             std::copy(px, px + 8, img.data());
             return webp_lossless(img);
         },
         2, 1, true, {{0, 0, {10, 20, 30, 255}}, {0, 1, {40, 50, 60, 128}}}},
        {"lossy_opaque", [] { return webp_lossy(flat(16, 16, {200, 100, 50, 255})); }, 16, 16, false,
         {{8, 8, {200, 100, 50, 255}}}, 5},
        {"animation_first_frame",
         [] { return webp_animation({flat(4, 4, {255, 0, 0, 255}), flat(4, 4, {0, 255, 0, 255})}); }, 4, 4, false,
         {{0, 0, {255, 0, 0, 255}}, {3, 3, {255, 0, 0, 255}}}},
    };
}

class WebpLayout : public ::testing::TestWithParam<LayoutCase> {};
TEST_P(WebpLayout, Decodes) { check_layout(GetParam(), Format::WEBP); }
INSTANTIATE_TEST_SUITE_P(Webp, WebpLayout, ::testing::ValuesIn(webp_cases()), case_name);

// ---- BMP ------------------------------------------------------------------------

// 2 x 2: red green / blue white, as B, G, R bytes.
std::vector<Bytes> bgr_rows() { return {{0, 0, 255, 0, 255, 0}, {255, 0, 0, 255, 255, 255}}; }
// Shared by the bottom-up and top-down cases: both row orders must decode to one picture.
const std::vector<Px> rgbw = {{0, 0, {255, 0, 0, 255}}, {0, 1, {0, 255, 0, 255}}, {1, 0, {0, 0, 255, 255}},
                              {1, 1, {255, 255, 255, 255}}};

// make_bmp takes header size, width, height, bits per pixel, compression, masks, palette and pixel
// data; a negative height means the top row is stored first. Rows are padded to four bytes, except
// in the last case, which ends after its three colour bytes. In palette1 the bytes 0xb0 0x40 read
// from the top bit as 10110000 01, so column 9 is white.
std::vector<LayoutCase> bmp_cases() {
    return {
        {"rgb24_bottom_up", [] { return make_bmp({40, 2, 2, 24, 0, {}, {}, bmp_rows(bgr_rows(), false)}); }, 2, 2,
         false, rgbw},
        {"rgb24_top_down", [] { return make_bmp({40, 2, -2, 24, 0, {}, {}, bmp_rows(bgr_rows(), true)}); }, 2, 2,
         false, rgbw},
        {"rgb32_unused_byte_ignored",
         [] { return make_bmp({40, 1, 1, 32, 0, {}, {}, {30, 20, 10, 0}}); }, 1, 1, false,
         {{0, 0, {10, 20, 30, 255}}}},
        {"bitfields32_alpha_v5",
         [] {
             // The bytes 30, 20, 10, 40 form the little-endian value 0x280a141e. The masks pick
             // out 0x0a, 0x14, 0x1e and 0x28, that is red 10, green 20, blue 30 and alpha 40.
             return make_bmp({124, 1, 1, 32, 3, {0xff0000, 0xff00, 0xff, 0xff000000u}, {}, {30, 20, 10, 40}});
         },
         1, 1, true, {{0, 0, {10, 20, 30, 40}}}},
        {"palette8", [] { return make_bmp({40, 3, 1, 8, 0, {}, {0x112233, 0x445566}, {0, 1, 1, 0}}); }, 3, 1, false,
         {{0, 0, {0x11, 0x22, 0x33, 255}}, {0, 2, {0x44, 0x55, 0x66, 255}}}},
        {"palette1", [] { return make_bmp({40, 10, 1, 1, 0, {}, {0x000000, 0xffffff}, {0xb0, 0x40, 0, 0}}); }, 10, 1,
         false, {{0, 0, {255, 255, 255, 255}}, {0, 1, {0, 0, 0, 255}}, {0, 9, {255, 255, 255, 255}}}},
        {"rle4",
         [] {
             // The pair 4, 0x12 repeats the two nibbles as 1 2 1 2, and 0, 0 ends the line. Then
             // 0, 4 announces four literal pixels, 3 4 5 6, and 0, 1 ends the bitmap. Rows run
             // bottom-up, so the first line is row 1.
             Bytes rle = {4, 0x12, 0, 0, 0, 4, 0x34, 0x56, 0, 1};
             return make_bmp({40, 4, 2, 4, 2, {}, {0, 0x010101, 0x020202, 0x030303, 0x040404, 0x050505, 0x060606}, rle});
         },
         4, 2, false,
         {{1, 0, {1, 1, 1, 255}}, {1, 1, {2, 2, 2, 255}}, {0, 0, {3, 3, 3, 255}}, {0, 3, {6, 6, 6, 255}}}},
        {"rle8_absolute_and_skipped",
         [] {
             // The zero after 1, 2, 3 pads the literal run to an even length. Column 3 is not
             // written before the end marker and must show palette entry 0, grey 9.
             Bytes rle = {0, 3, 1, 2, 3, 0, 0, 1};  // absolute run of 3, then end of bitmap
             return make_bmp({40, 4, 1, 8, 1, {}, {0x090909, 0x010101, 0x020202, 0x030303}, rle});
         },
         4, 1, false, {{0, 0, {1, 1, 1, 255}}, {0, 2, {3, 3, 3, 255}}, {0, 3, {9, 9, 9, 255}}}},
        {"bitfields16_565",
         [] {
             Bytes px;
             // Full red, full green, and blue 16 out of 31. The last is expected as 16 * 255 / 31
             // rounded down, 131; repeating the high bits would give 132.
             for (std::uint32_t v : {0xf800u, 0x07e0u, 0x0010u}) put16le(px, v);
             // Three 16-bit pixels take 6 bytes, and the row is padded to 8.
             px.resize(8, 0);
             return make_bmp({40, 3, 1, 16, 3, {0xf800, 0x07e0, 0x001f}, {}, px});
         },
         3, 1, false, {{0, 0, {255, 0, 0, 255}}, {0, 1, {0, 255, 0, 255}}, {0, 2, {0, 0, 131, 255}}}},
        {"rgb16_555_default",
         [] {
             Bytes px;
             // Without masks the layout is five bits per channel, so 0x7c00 is full red; read as
             // 5-6-5 it would have green in it. Two pixels fill four bytes and need no padding.
             for (std::uint32_t v : {0x7c00u, 0x0001u}) put16le(px, v);
             return make_bmp({40, 2, 1, 16, 0, {}, {}, px});
         },
         2, 1, false, {{0, 0, {255, 0, 0, 255}}, {0, 1, {0, 0, 8, 255}}}},
        {"last_row_without_padding", [] { return make_bmp({40, 1, 1, 24, 0, {}, {}, {3, 2, 1}}); }, 1, 1, false,
         {{0, 0, {1, 2, 3, 255}}}},
    };
}

class BmpLayout : public ::testing::TestWithParam<LayoutCase> {};
TEST_P(BmpLayout, Decodes) { check_layout(GetParam(), Format::BMP); }
INSTANTIATE_TEST_SUITE_P(Bmp, BmpLayout, ::testing::ValuesIn(bmp_cases()), case_name);

}  // namespace
}  // namespace velkin::imageio::testing
