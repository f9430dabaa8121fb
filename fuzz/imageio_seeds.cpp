// Writes small seed files for imageio_fuzz, one per format and layout, made
// with the test fixtures and our encoders.
//   clang++ -std=c++20 -O1 -Isrc -Itests/imageio fuzz/imageio_seeds.cpp src/imageio/*.cpp \
//       src/core/errors.cpp src/raster/image.cpp \
//       -lpng -ljpeg -ltiff -lgif -lwebpdemux -lwebpmux -lwebp -llcms2 -lz -o /tmp/imageio_seeds
//   /tmp/imageio_seeds SEED_DIR
#include <cstdio>

#include "fixtures.h"
#include "imageio/encode.h"

using namespace velkin;
using namespace velkin::imageio;
using namespace velkin::imageio::testing;

namespace {

// Writes a folder of small pictures for the decoder fuzz target to start from. main makes a few
// images of noise, encodes them or assembles files from raw bytes, and stores each result through
// save. progressive_jpeg and tiff_with drive libjpeg and libtiff directly for layouts that need
// particular library settings. The files vary in depth, compression, palette, frames and metadata.
Bytes progressive_jpeg(const raster::Image<std::uint8_t>& img) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    // The error handler must be in place before jpeg_create_compress, which can already report
    // errors through it.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // With a null buffer libjpeg allocates the memory itself; out and size are final only after
    // jpeg_finish_compress, and the caller must free the buffer.
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = (JDIMENSION)img.width();
    c.image_height = (JDIMENSION)img.height();
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    // Reads in_color_space, so it must follow that assignment, and clears any scan script, so the
    // progression must be set after it.
    jpeg_set_defaults(&c);
    jpeg_simple_progression(&c);
    // Asks for a restart after every two MCUs. A 16 x 16 picture has four luma blocks, so a
    // luma-only scan restarts once, after the second.
    c.restart_interval = 2;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW p = const_cast<JSAMPROW>(img.row((int)c.next_scanline));
        jpeg_write_scanlines(&c, &p, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes b(out, out + size);
    free(out);
    return b;
}

// TIFFWriteScanline takes as many bytes per row as the tags imply, so the tags must describe img's
// own width, channels and depth. Rows go in ascending order, as compressed strips need.
Bytes tiff_with(std::function<void(TIFF*)> tags, const raster::Image<std::uint8_t>& img) {
    return libtiff_file(tags, [img](TIFF* t) {
        for (int r = 0; r < img.height(); ++r) TIFFWriteScanline(t, (void*)img.row(r), (std::uint32_t)r, 0);
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SEED_DIR\n", argv[0]);
        return 2;
    }
    std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    auto save = [&](const char* name, const Bytes& b) {
        std::ofstream(dir / name, std::ios::binary).write((const char*)b.data(), (std::streamsize)b.size());
    };
    auto rgb = noise_image(8, 8, 3, 7), rgba = noise_image(8, 8, 4, 9), grey = noise_image(8, 8, 1, 3);

    save("rgb.png", encode_png(rgb));
    save("rgba_meta.png", rgb_png(rgba, {png_chunk("eXIf", exif_block(6)), raw_profile_ztxt(exif_block(3, true, true)),
                                         xmp_itxt(xmp_packet(5))}));
    // PLTE holds four colours but tRNS only two alphas; PNG treats the remaining two entries as
    // opaque.
    save("palette.png", make_png(4, 2, 3, {{0x1b}, {0xe4}}, {png_chunk("PLTE", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}),
                                                             png_chunk("tRNS", {0, 128})}));
    save("grey16.png", make_png(2, 16, 0, {{0, 1, 2, 3}}, {png_chunk("tRNS", {0, 1})}));
    save("baseline.jpg", with_segment(with_segment(encode_jpeg(rgb), 0xe1, xmp_app1(xmp_packet(8))), 0xe1,
                                      exif_app1(6, true)));
    save("grey.jpg", encode_jpeg(grey, {.quality = 90, .dpi = 300, .icc_profile = srgb_icc_profile()}));
    static const std::uint8_t ink[4] = {10, 200, 30, 40};
    save("cmyk.jpg", cmyk_jpeg(8, 8, ink, true));
    save("ycck.jpg", cmyk_jpeg(8, 8, ink, true, true));
    save("progressive.jpg", progressive_jpeg(noise_image(16, 16, 3, 5)));
    save("anim.gif", make_gif(4, 4, {0xff0000, 0x00ff00, 0x0000ff},
                              {GifFrame{1, 1, 2, 2, {0, 1, 2, 0}, 2}, GifFrame{0, 0, 4, 4, Bytes(16, 1), -1}}));
    // Nine rows fill all four interlace passes: 0 and 8, then 4, then 2 and 6, then the odd rows.
    save("interlaced.gif", make_gif(2, 9, {0, 0xffffff}, {GifFrame{0, 0, 2, 9, noise(18, 4), 1, true}}));
    save("lossless.webp", webp_with_chunks(webp_lossless(rgba), {{"EXIF", exif_block(2)}}));
    save("lossy.webp", webp_lossy(rgba));
    save("anim.webp", webp_animation({rgba, noise_image(8, 8, 4, 11)}));
    // A negative height means that the rows are stored top down. Three 24-bit pixels take 9 bytes,
    // which BMP pads to 12.
    save("rgb24.bmp", make_bmp({40, 3, -2, 24, 0, {}, {}, bmp_rows({{1, 2, 3, 4, 5, 6, 7, 8, 9}, {9, 8, 7, 6, 5, 4, 3, 2, 1}}, true)}));
    save("v5_alpha.bmp", make_bmp({124, 1, 1, 32, 3, {0xff0000, 0xff00, 0xff, 0xff000000u}, {}, {30, 20, 10, 40}}));
    save("rle4.bmp", make_bmp({40, 4, 2, 4, 2, {}, {0, 0x010101, 0x020202, 0x030303, 0x040404},
                               {4, 0x12, 0, 0, 0, 4, 0x34, 0x12, 0, 2, 1, 0, 0, 1}}));
    save("rle8.bmp", make_bmp({40, 4, 1, 8, 1, {}, {0x090909, 0x010101}, {0, 3, 1, 0, 1, 0, 0, 1}}));
    save("bits16.bmp", make_bmp({40, 2, 1, 16, 3, {0xf800, 0x07e0, 0x001f}, {}, {0, 0xf8, 0xe0, 0x07}}));
    save("core.bmp", [] {
        Bytes b{'B', 'M'};
        // The sizes are file header 14, core header 12, two 3-byte palette entries 6 and one
        // padded row 4: the file is 36 bytes long and its pixels start at 32.
        put32le(b, 14 + 12 + 6 + 4);
        put32le(b, 0);
        put32le(b, 14 + 12 + 6);
        put32le(b, 12);
        put16le(b, 2);
        put16le(b, 1);
        put16le(b, 1);
        put16le(b, 1);
        append(b, Bytes{0, 0, 0, 255, 255, 255, 0x80, 0, 0, 0});
        return b;
    }());
    save("lzw.tif", tiff_with(
                        [](TIFF* t) {
                            tiff_basic(t, 8, 8, 8, 3, PHOTOMETRIC_RGB);
                            TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
                            // The predictor tag belongs to the codec, so the compression has to be
                            // set first.
                            TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
                            // Eight rows in strips of three leave a short last strip of two.
                            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 3);
                            TIFFSetField(t, TIFFTAG_ORIENTATION, 6);
                        },
                        rgb));
    save("jpeg_ycbcr.tif", tiff_with(
                               [](TIFF* t) {
                                   tiff_basic(t, 8, 8, 8, 3, PHOTOMETRIC_YCBCR);
                                   TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
                                   // Lets the caller pass RGB rows while the file stores YCbCr.
                                   // This is a codec tag too, so it follows the compression.
                                   TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
                               },
                               rgb));
    save("deflate_rgba.tif", tiff_with(
                                 [](TIFF* t) {
                                     tiff_basic(t, 8, 8, 8, 4, PHOTOMETRIC_RGB);
                                     std::uint16_t types[1] = {EXTRASAMPLE_ASSOCALPHA};
                                     TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, types);
                                     TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
                                 },
                                 rgba));
    save("ycbcr_raw.tif", libtiff_file(
                              [](TIFF* t) {
                                  tiff_basic(t, 4, 2, 8, 3, PHOTOMETRIC_YCBCR);
                                  // Each 2 x 2 block stores four Y samples, one Cb and one Cr, so
                                  // 4 x 2 pixels make two blocks of six bytes.
                                  TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
                              },
                              tiff_strip({100, 100, 100, 100, 128, 128, 90, 90, 90, 90, 100, 200})));
    save("palette16.tif", libtiff_file(
                              [](TIFF* t) {
                                  tiff_basic(t, 4, 1, 4, 1, PHOTOMETRIC_PALETTE);
                                  // Four-bit indices need 2^4 = 16 entries per channel; one table
                                  // serves red, green and blue.
                                  static std::vector<std::uint16_t> m(16, 0x8000);
                                  TIFFSetField(t, TIFFTAG_COLORMAP, m.data(), m.data(), m.data());
                              },
                              tiff_strip({0x12, 0x34})));
    save("tiled_planar.tif", libtiff_file(
                                 [](TIFF* t) {
                                     tiff_basic(t, 20, 2, 16, 3, PHOTOMETRIC_RGB);
                                     TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE);
                                     TIFFSetField(t, TIFFTAG_TILEWIDTH, 16);
                                     TIFFSetField(t, TIFFTAG_TILELENGTH, 16);
                                 },
                                 [](TIFF* t) {
                                     // A tile is stored at full size even though the picture has
                                     // only two rows: 16 x 16 two-byte samples make 512 bytes.
                                     Bytes tile(16 * 16 * 2, 0x55);
                                     // A width of 20 needs two 16-wide tiles, and each of the
                                     // three separate planes has its own pair, which makes six.
                                     for (std::uint32_t i = 0; i < 6; ++i)
                                         TIFFWriteEncodedTile(t, i, tile.data(), (tmsize_t)tile.size());
                                 }));
    save("int32_cmyk.tif", libtiff_file(
                               [](TIFF* t) {
                                   tiff_basic(t, 2, 1, 8, 4, PHOTOMETRIC_SEPARATED);
                               },
                               tiff_strip({0, 255, 255, 0, 10, 20, 30, 40})));
    save("tiny.tif", tiny_tiff(2, 2, noise(12), 12));
    return 0;
}
