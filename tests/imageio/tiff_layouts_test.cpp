// TIFF sample layouts, written with libtiff and read back through our raw
// strip and tile reader.
#include "cases.h"

namespace velkin::imageio::testing {
namespace {

// Copies the values byte for byte in the machine's own order, which is the order libtiff expects
// in its buffers for 16 and 32 bit samples. Callers name T themselves, since its size decides how
// many bytes each value takes: two uint16_t values give 4 bytes.
template <class T>
Bytes native(std::initializer_list<T> v) {
    Bytes b(v.size() * sizeof(T));
    std::memcpy(b.data(), std::data(v), b.size());
    return b;
}

// 256 colour-map entries, entry 5 = (0x1234, 0xabcd, 0xff00), the rest 0.
void set_colormap(TIFF* t, int entries) {
    static std::vector<std::uint16_t> r, g, b;
    // Index 5 is written below, so entries must be at least 6. libtiff reads 2^bits values from
    // each of the three arrays, so entries must also match the depth already set on t: 256 for 8
    // bits, 16 for 4 bits. Entry 1 is a mid grey, 0x8000 in each channel.
    r.assign((std::size_t)entries, 0);
    g.assign((std::size_t)entries, 0);
    b.assign((std::size_t)entries, 0);
    r[5] = 0x1234;
    g[5] = 0xabcd;
    b[5] = 0xff00;
    r[1] = g[1] = b[1] = 0x8000;
    TIFFSetField(t, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
}

// Declares the last sample of each pixel to be alpha of the given kind. libtiff refuses more extra
// samples than the pixel has samples, so the sample count has to be set before this call.
void extra_alpha(TIFF* t, std::uint16_t kind) {
    std::uint16_t types[1] = {kind};
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, types);
}

// The table behind the parameterised test. Each row holds a name, a function that builds the file,
// width, height, whether alpha is expected, and probes of the form {row, column, {R, G, B, A}}.
// Only the probed pixels have expected values here, so each probe sits where a wrong reading of
// the layout would show.
std::vector<LayoutCase> tiff_cases() {
    using S = std::function<void(TIFF*)>;
    // Both arguments are captured by value because the returned function runs after this one has
    // ended.
    auto file = [](S setup, Bytes data) { return [setup, data] { return libtiff_file(setup, tiff_strip(data)); }; };
    return {
        {"rgb16_upper_byte",
         file([](TIFF* t) { tiff_basic(t, 2, 1, 16, 3, PHOTOMETRIC_RGB); },
              native<std::uint16_t>({0x12ab, 0x34cd, 0x5601, 0xffff, 0, 0x0100})),
         2, 1, false, {{0, 0, {0x12, 0x34, 0x56, 255}}, {0, 1, {255, 0, 1, 255}}}},
        {"associated_alpha_unpremultiplied",
         file(
             [](TIFF* t) {
                 // Colours are stored already multiplied by alpha and must be divided back,
                 // rounding down: 100 * 255 / 128 = 199.2 gives 199, and 50 * 255 / 128 = 99.6
                 // gives 99. The second pixel has alpha 0, where no division is possible, and must
                 // come out as all zeros. Alpha 255 leaves 7, 8, 9 as they are.
                 tiff_basic(t, 3, 1, 8, 4, PHOTOMETRIC_RGB);
                 extra_alpha(t, EXTRASAMPLE_ASSOCALPHA);
             },
             {100, 50, 0, 128, 0, 0, 0, 0, 7, 8, 9, 255}),
         3, 1, true, {{0, 0, {199, 99, 0, 128}}, {0, 1, {0, 0, 0, 0}}, {0, 2, {7, 8, 9, 255}}}},
        {"associated_alpha16_at_full_precision",
         file(
             [](TIFF* t) {
                 // The division has to happen before the samples are cut to 8 bits. Grey 255 over
                 // alpha 511 is about 0.499, which gives 127; cutting first would leave grey 0
                 // over alpha 1, and so black. Alpha itself becomes 511 / 256 = 1.
                 tiff_basic(t, 1, 1, 16, 2, PHOTOMETRIC_MINISBLACK);
                 extra_alpha(t, EXTRASAMPLE_ASSOCALPHA);
             },
             native<std::uint16_t>({0x00ff, 0x01ff})),
         1, 1, true, {{0, 0, {127, 127, 127, 1}}}},
        {"unassociated_alpha16",
         file(
             [](TIFF* t) {
                 // Unassociated alpha means the colours were never multiplied, so each sample just
                 // keeps its upper byte: 0x1234 gives 0x12 although alpha is only 0xde.
                 tiff_basic(t, 1, 1, 16, 4, PHOTOMETRIC_RGB);
                 extra_alpha(t, EXTRASAMPLE_UNASSALPHA);
             },
             native<std::uint16_t>({0x1234, 0x5678, 0x9abc, 0xdef0})),
         1, 1, true, {{0, 0, {0x12, 0x56, 0x9a, 0xde}}}},
        {"min_is_white", file([](TIFF* t) { tiff_basic(t, 2, 1, 8, 1, PHOTOMETRIC_MINISWHITE); }, {0, 200}), 2, 1,
         false, {{0, 0, {255, 255, 255, 255}}, {0, 1, {55, 55, 55, 255}}}},
        {"one_bit", file([](TIFF* t) { tiff_basic(t, 10, 1, 1, 1, PHOTOMETRIC_MINISBLACK); }, {0xb0, 0x40}), 10, 1,
         false, {{0, 0, {255, 255, 255, 255}}, {0, 1, {0, 0, 0, 255}}, {0, 9, {255, 255, 255, 255}}}},
        {"one_bit_min_is_white", file([](TIFF* t) { tiff_basic(t, 2, 1, 1, 1, PHOTOMETRIC_MINISWHITE); }, {0x80}), 2,
         1, false, {{0, 0, {0, 0, 0, 255}}, {0, 1, {255, 255, 255, 255}}}},
        {"palette8_16bit_colormap",
         file(
             [](TIFF* t) {
                 // The pixels are indices 5 and 1. Colour-map values are 16 bit and keep their
                 // upper byte, so entry 5 reads as 0x12, 0xab, 0xff.
                 tiff_basic(t, 2, 1, 8, 1, PHOTOMETRIC_PALETTE);
                 set_colormap(t, 256);
             },
             {5, 1}),
         2, 1, false, {{0, 0, {0x12, 0xab, 0xff, 255}}, {0, 1, {0x80, 0x80, 0x80, 255}}}},
        {"palette4",
         file(
             [](TIFF* t) {
                 // Two pixels share one byte, the high half first: 0x51 is index 5, then index 1.
                 // Swapped halves would exchange the two expected colours.
                 tiff_basic(t, 2, 1, 4, 1, PHOTOMETRIC_PALETTE);
                 set_colormap(t, 16);
             },
             {0x51}),
         2, 1, false, {{0, 0, {0x12, 0xab, 0xff, 255}}, {0, 1, {0x80, 0x80, 0x80, 255}}}},
        {"cmyk",
         file([](TIFF* t) { tiff_basic(t, 3, 1, 8, 4, PHOTOMETRIC_SEPARATED); },
              {0, 255, 255, 0, 0, 0, 0, 255, 0, 0, 0, 128}),
         3, 1, false, {{0, 0, {255, 0, 0, 255}}, {0, 1, {0, 0, 0, 255}}, {0, 2, {127, 127, 127, 255}}}},
        {"grey16_truncates",
         file([](TIFF* t) { tiff_basic(t, 6, 1, 16, 1, PHOTOMETRIC_MINISBLACK); },
              native<std::uint16_t>({0, 255, 256, 511, 512, 65535})),
         6, 1, false,
         {{0, 0, {0, 0, 0, 255}}, {0, 1, {0, 0, 0, 255}}, {0, 2, {1, 1, 1, 255}}, {0, 3, {1, 1, 1, 255}},
          {0, 4, {2, 2, 2, 255}}, {0, 5, {255, 255, 255, 255}}}},
        {"int32_grey_clamps",
         file(
             [](TIFF* t) {
                 // Signed samples are divided by 256 and then held to 0..255: -300 gives 0, 100000
                 // / 256 = 390 gives 255, 25600 gives exactly 100, and 255 gives 0.
                 tiff_basic(t, 4, 1, 32, 1, PHOTOMETRIC_MINISBLACK);
                 TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_INT);
             },
             native<std::int32_t>({-300, 100000, 25600, 255})),
         4, 1, false,
         {{0, 0, {0, 0, 0, 255}}, {0, 1, {255, 255, 255, 255}}, {0, 2, {100, 100, 100, 255}}, {0, 3, {0, 0, 0, 255}}}},
        {"int16_grey_truncates_toward_zero",
         file(
             [](TIFF* t) {
                 // There is no rescaling of the signed range, so the largest value, 32767, gives
                 // 127 and not 255. 300 / 256 gives 1, and -1 must end as 0 rather than wrap round
                 // to 255.
                 tiff_basic(t, 3, 1, 16, 1, PHOTOMETRIC_MINISBLACK);
                 TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_INT);
             },
             native<std::int16_t>({-1, 300, 32767})),
         3, 1, false, {{0, 0, {0, 0, 0, 255}}, {0, 1, {1, 1, 1, 255}}, {0, 2, {127, 127, 127, 255}}}},
        {"ycbcr_blocks_2x2",
         file(
             [](TIFF* t) {
                 // With 2x2 subsampling the data comes in blocks of four Y, one Cb and one Cr, so
                 // 4 x 2 pixels take two blocks of 6 bytes. The second block has Cr 200, 72 above
                 // neutral: R = 100 + 1.402 * 72 = 201, G = 100 - 0.714 * 72 = 49, and B stays
                 // 100. The probe at row 1, column 3 lies in that block.
                 tiff_basic(t, 4, 2, 8, 3, PHOTOMETRIC_YCBCR);
                 TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
             },
             {100, 100, 100, 100, 128, 128, 100, 100, 100, 100, 128, 200}),
         4, 2, false, {{0, 0, {100, 100, 100, 255}}, {1, 1, {100, 100, 100, 255}}, {1, 3, {201, 49, 100, 255}}}},
        {"jpeg_ycbcr",
         [] {
             raster::Image<std::uint8_t> img = flat(16, 16, {200, 100, 50});
             return libtiff_file(
                 [](TIFF* t) {
                     tiff_basic(t, 16, 16, 8, 3, PHOTOMETRIC_YCBCR);
                     // The compression must be set before the two JPEG tags below, which libtiff
                     // knows only once that codec is chosen.
                     TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
                     TIFFSetField(t, TIFFTAG_JPEGQUALITY, 95);
                     // Makes libtiff accept RGB rows and convert them to YCbCr as it writes. This
                     // setting is not stored in the file, so the reader has to convert back
                     // itself.
                     TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
                 },
                 [img](TIFF* t) {
                     for (int r = 0; r < 16; ++r) TIFFWriteScanline(t, (void*)img.row(r), (std::uint32_t)r, 0);
                 });
         },
         16, 16, false, {{0, 0, {200, 100, 50, 255}}, {15, 15, {200, 100, 50, 255}}}, 4},
        {"tiled",
         [] {
             return libtiff_file(
                 [](TIFF* t) {
                     // A picture of 20 x 3 with tiles of 16 x 16 needs two tiles side by side,
                     // both reaching past the right or bottom edge.
                     tiff_basic(t, 20, 3, 8, 3, PHOTOMETRIC_RGB);
                     TIFFSetField(t, TIFFTAG_TILEWIDTH, 16);
                     TIFFSetField(t, TIFFTAG_TILELENGTH, 16);
                 },
                 [](TIFF* t) {
                     for (int tile = 0; tile < 2; ++tile) {
                         // Tiles are stored at full size even where they overhang the picture. Red
                         // is tile * 16 + x, which equals the picture's column: column 17 is x = 1
                         // of tile 1, so 16 + 1 = 17. Overhang that was not cropped would shift
                         // these values.
                         Bytes data(16 * 16 * 3, 0);
                         for (int y = 0; y < 16; ++y)
                             for (int x = 0; x < 16; ++x)
                                 data[(std::size_t)(y * 16 + x) * 3] = (std::uint8_t)(tile * 16 + x);
                         TIFFWriteEncodedTile(t, (std::uint32_t)tile, data.data(), (tmsize_t)data.size());
                     }
                 });
         },
         20, 3, false, {{0, 0, {0, 0, 0, 255}}, {2, 15, {15, 0, 0, 255}}, {1, 17, {17, 0, 0, 255}}}},
        {"separate_planes",
         [] {
             return libtiff_file(
                 [](TIFF* t) {
                     tiff_basic(t, 2, 1, 8, 3, PHOTOMETRIC_RGB);
                     TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE);
                 },
                 [](TIFF* t) {
                     Bytes planes[3] = {{10, 40}, {20, 50}, {30, 60}};
                     // Each plane is one strip here, so the strip number is also the channel:
                     // strip 0 holds the reds 10 and 40. Pixel 0 takes the first byte of each
                     // strip, giving 10, 20, 30.
                     for (std::uint32_t s = 0; s < 3; ++s) TIFFWriteEncodedStrip(t, s, planes[s].data(), 2);
                 });
         },
         2, 1, false, {{0, 0, {10, 20, 30, 255}}, {0, 1, {40, 50, 60, 255}}}},
        {"lzw_predictor_strips",
         [] {
             // The image takes height before width, while tiff_basic takes width first. Noise
             // fills everything but the last pixel, which gets known values.
             raster::Image<std::uint8_t> img = noise_image(5, 7, 3);
             img(4, 6, 0) = 11;
             img(4, 6, 1) = 22;
             img(4, 6, 2) = 33;
             return libtiff_file(
                 [](TIFF* t) {
                     tiff_basic(t, 7, 5, 8, 3, PHOTOMETRIC_RGB);
                     TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
                     // Each sample is stored as its difference from the pixel to its left, so the
                     // last pixel of a row is right only if the whole row was summed correctly.
                     // The tag belongs to the codec and has to follow the compression.
                     TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
                     // Five rows make strips of 2, 2 and 1 rows, so the probe at row 4 reads from
                     // the short last strip.
                     TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2);
                 },
                 [img](TIFF* t) {
                     for (int r = 0; r < 5; ++r) TIFFWriteScanline(t, (void*)img.row(r), (std::uint32_t)r, 0);
                 });
         },
         7, 5, false, {{4, 6, {11, 22, 33, 255}}}},
        {"multipage_first_page",
         [] {
             return libtiff_file([](TIFF*) {},
                                 [](TIFF* t) {
                                     // TIFFWriteDirectory ends a page and starts the next with no
                                     // tags carried over, so the basic tags are set inside the
                                     // loop and the setup function stays empty. Page one is 90 and
                                     // page two 180; the probe expects 90.
                                     for (std::uint8_t v : {std::uint8_t(90), std::uint8_t(180)}) {
                                         tiff_basic(t, 1, 1, 8, 1, PHOTOMETRIC_MINISBLACK);
                                         TIFFWriteEncodedStrip(t, 0, &v, 1);
                                         TIFFWriteDirectory(t);
                                     }
                                 });
         },
         1, 1, false, {{0, 0, {90, 90, 90, 255}}}},
    };
}

class TiffLayout : public ::testing::TestWithParam<LayoutCase> {};
TEST_P(TiffLayout, Decodes) { check_layout(GetParam(), Format::TIFF); }
// The Tiff prefix names this suite Tiff/TiffLayout, while the plain TEST below belongs to
// TiffLayout, so a test filter has to match both. GoogleTest needs the names from case_name to be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Tiff, TiffLayout, ::testing::ValuesIn(tiff_cases()), case_name);

TEST(TiffLayout, UnsupportedLayoutIsAClearError) {
    Bytes f = libtiff_file(
        [](TIFF* t) {
            tiff_basic(t, 1, 1, 32, 1, PHOTOMETRIC_MINISBLACK);
            // One 32 bit grey sample is accepted as a signed integer in the table above, so it is
            // the float format alone that must be refused here.
            TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
        },
        tiff_strip(native<float>({0.5f})));
    try {
        decode_bytes(f);
        // FAIL records the failure and returns without throwing, so the handler below does not
        // catch it.
        FAIL() << "decoded a float TIFF";
    } catch (const core::Error& e) {
        EXPECT_STREQ(e.kind(), "OSError");
        EXPECT_NE(std::string(e.what()).find("unsupported TIFF layout"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace velkin::imageio::testing
