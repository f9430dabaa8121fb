// Small pictures made in code, in every format the decoders read: raw PNG
// chunks, hand-laid BMP and TIFF files, and the libraries' own writers
// (libtiff, giflib, libwebp, libjpeg) where that is simpler.
#pragma once

#include <gif_lib.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "raster/image.h"

namespace velkin::imageio::testing {

using Bytes = std::vector<std::uint8_t>;

// Builds test input as byte vectors. The put and append helpers write integers in a fixed byte
// order, and the PNG, BMP and small TIFF makers lay out files with them, so a test controls each
// field; the other makers drive a library's writer into memory, or into a TempDir file for
// libtiff. Metadata builders return blocks or chunks that go into a picture through make_png,
// with_segment or webp_with_chunks. Noise comes from a fixed seed, so a test can make the same
// picture again.
inline void put16le(Bytes& b, std::uint32_t v) {
    b.push_back((std::uint8_t)v);
    b.push_back((std::uint8_t)(v >> 8));
}
// Low half first: 0x11223344 is stored as 44 33 22 11.
inline void put32le(Bytes& b, std::uint32_t v) {
    put16le(b, v & 0xffff);
    put16le(b, v >> 16);
}
inline void put16be(Bytes& b, std::uint32_t v) {
    b.push_back((std::uint8_t)(v >> 8));
    b.push_back((std::uint8_t)v);
}
// High half first: 0x11223344 is stored as 11 22 33 44.
inline void put32be(Bytes& b, std::uint32_t v) {
    put16be(b, v >> 16);
    put16be(b, v & 0xffff);
}
inline void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
// Copies by the string's own length, so embedded NULs survive if the caller built the string with
// an explicit length.
inline void append(Bytes& b, const std::string& more) {
    for (char c : more) b.push_back((std::uint8_t)c);
}

// Deterministic noise, so that compressed data dominates a file.
inline Bytes noise(std::size_t n, std::uint32_t seed = 1) {
    Bytes out(n);
    std::uint32_t s = seed;
    for (auto& v : out) {
        // Unsigned arithmetic wraps by definition, so the sequence is the same on each platform.
        // The top byte is taken because the low bits of such a generator repeat after short
        // cycles.
        s = s * 1664525u + 1013904223u;
        v = (std::uint8_t)(s >> 24);
    }
    return out;
}

// Height comes before width, as in the image constructor.
inline raster::Image<std::uint8_t> noise_image(int h, int w, int ch, std::uint32_t seed = 1) {
    raster::Image<std::uint8_t> img(h, w, ch);
    Bytes n = noise(img.size(), seed);
    std::copy(n.begin(), n.end(), img.data());
    return img;
}

// ---- temporary files ----------------------------------------------------------

class TempDir {
public:
    TempDir() {
        // The process id keeps test programs that run side by side apart, and the counter keeps
        // the folders of one process apart.
        static int counter = 0;
        path_ = std::filesystem::temp_directory_path() /
                ("velkin_imageio_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        // With an error_code a failed removal does not throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::filesystem::path file(const std::string& name, const Bytes& bytes) const {
        auto p = path_ / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the caller can open the path.
        std::ofstream(p, std::ios::binary).write((const char*)bytes.data(), (std::streamsize)bytes.size());
        return p;
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline Bytes read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// ---- metadata blocks ------------------------------------------------------------

// A TIFF structure with one IFD0 entry: Orientation (SHORT).
inline Bytes exif_block(int orientation, bool big_endian = false, bool exif_prefix = false) {
    Bytes b;
    // The prefix lies before the TIFF header and does not count in its offsets, which start at the
    // byte-order mark.
    if (exif_prefix) append(b, std::string("Exif\0\0", 6));
    auto p16 = [&](std::uint32_t v) { big_endian ? put16be(b, v) : put16le(b, v); };
    auto p32 = [&](std::uint32_t v) { big_endian ? put32be(b, v) : put32le(b, v); };
    // The character * is 42, the TIFF magic number, stored as a 16-bit value; that is why it
    // stands before the NUL in one order and after it in the other.
    append(b, std::string(big_endian ? "MM\0*" : "II*\0", 4));
    // IFD0 starts right behind the 8-byte header. It has one entry: tag 274 (Orientation), type 3
    // (SHORT), count 1.
    p32(8);
    p16(1);
    p16(274);
    p16(3);
    p32(1);
    p16((std::uint32_t)orientation);
    // A SHORT fills the first two bytes of the four-byte value field in either byte order, so the
    // padding comes after it.
    p16(0);
    // A zero offset says that no further IFD follows.
    p32(0);
    return b;
}

// XMP lets a simple property be an attribute or a child element; element_form picks the second, so
// a reader can be tested on both.
inline std::string xmp_packet(int orientation, bool element_form = false) {
    std::string o = std::to_string(orientation);
    std::string body = element_form ? "<rdf:Description><tiff:Orientation>" + o + "</tiff:Orientation></rdf:Description>"
                                    : "<rdf:Description tiff:Orientation=\"" + o + "\"/>";
    return "<?xpacket begin=''?><x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF>" + body +
           "</rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
}

// ---- PNG, chunk by chunk ----------------------------------------------------------

inline Bytes png_chunk(const char* type, const Bytes& data) {
    Bytes c;
    put32be(c, (std::uint32_t)data.size());
    // The CRC covers type and data but the length counts the data alone, so these two are gathered
    // apart from the length.
    Bytes body(type, type + 4);
    append(body, data);
    append(c, body);
    put32be(c, (std::uint32_t)crc32(0, body.data(), (uInt)body.size()));
    return c;
}

inline Bytes zlib_compress(const Bytes& raw) {
    // compressBound gives the worst case; compress then sets n to the size really used, and the
    // rest is cut off.
    uLongf n = compressBound((uLong)raw.size());
    Bytes out(n);
    compress(out.data(), &n, raw.data(), (uLong)raw.size());
    out.resize(n);
    return out;
}

inline Bytes ihdr(std::uint32_t w, std::uint32_t h, int depth, int type) {
    Bytes d;
    put32be(d, w);
    put32be(d, h);
    d.push_back((std::uint8_t)depth);
    d.push_back((std::uint8_t)type);
    // Compression, filter and interlace method: deflate, the standard filter set, no interlacing.
    d.push_back(0);
    d.push_back(0);
    d.push_back(0);
    return d;
}

// rows: the packed samples of each row (no filter byte); `before` chunks go
// between IHDR and IDAT, `after` between IDAT and IEND.
inline Bytes make_png(std::uint32_t w, int depth, int type, const std::vector<Bytes>& rows,
                      const std::vector<Bytes>& before = {}, const std::vector<Bytes>& after = {}) {
    Bytes b{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    append(b, png_chunk("IHDR", ihdr(w, (std::uint32_t)rows.size(), depth, type)));
    for (auto& c : before) append(b, c);
    Bytes raw;
    for (auto& r : rows) {
        // Each row starts with its filter type; 0 means that the samples are stored as they are.
        raw.push_back(0);
        append(raw, r);
    }
    append(b, png_chunk("IDAT", zlib_compress(raw)));
    for (auto& c : after) append(b, c);
    append(b, png_chunk("IEND", {}));
    return b;
}

// Returns a chunk body, not a chunk: keyword, NUL, text. The zTXt and iTXt builders pass an empty
// text and add their own fields after the NUL.
inline Bytes text_chunk_body(const std::string& keyword, const std::string& text) {
    Bytes d(keyword.begin(), keyword.end());
    d.push_back(0);
    append(d, text);
    return d;
}

// ImageMagick's hex "raw profile" text, zTXt-compressed.
inline Bytes raw_profile_ztxt(const Bytes& exif) {
    static const char* hex = "0123456789abcdef";
    // The decimal number counts the bytes of the block, not its hex digits: 3 bytes give "3" and
    // six digits.
    std::string text = "\nexif\n" + std::to_string(exif.size()) + "\n";
    for (std::size_t i = 0; i < exif.size(); ++i) {
        text += hex[exif[i] >> 4];
        text += hex[exif[i] & 15];
        // A break after every 36 bytes makes lines of 72 digits.
        if (i % 36 == 35) text += '\n';
    }
    Bytes d = text_chunk_body("Raw profile type exif", "");
    d.push_back(0);  // compression method
    append(d, zlib_compress(Bytes(text.begin(), text.end())));
    return png_chunk("zTXt", d);
}

inline Bytes xmp_itxt(const std::string& xmp) {
    Bytes d = text_chunk_body("XML:com.adobe.xmp", "");
    d.push_back(0);  // uncompressed
    // The compression method byte has to be there even when the flag before it is 0.
    d.push_back(0);
    d.push_back(0);  // language
    d.push_back(0);  // translated keyword
    append(d, xmp);
    return png_chunk("iTXt", d);
}

inline Bytes rgb_png(const raster::Image<std::uint8_t>& img, const std::vector<Bytes>& before = {},
                     const std::vector<Bytes>& after = {}) {
    std::vector<Bytes> rows;
    for (int r = 0; r < img.height(); ++r)
        rows.emplace_back(img.row(r), img.row(r) + (std::size_t)img.width() * img.channels());
    // Colour type 6 is RGBA and 2 is RGB, so the image needs three or four channels; fewer would
    // make the rows shorter than the header says.
    return make_png((std::uint32_t)img.width(), 8, img.channels() == 4 ? 6 : 2, rows, before, after);
}

// An Adam7-interlaced RGB PNG written by libpng.
inline Bytes interlaced_png(const raster::Image<std::uint8_t>& img) {
    Bytes out;
    png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(p);
    // libpng hands &out back through png_get_io_ptr, and the callback appends each piece to it.
    // The flush callback is empty because memory needs no flushing.
    png_set_write_fn(
        p, &out,
        [](png_structp s, png_bytep d, std::size_t n) {
            auto* o = (Bytes*)png_get_io_ptr(s);
            o->insert(o->end(), d, d + n);
        },
        [](png_structp) {});
    png_set_IHDR(p, info, (png_uint_32)img.width(), (png_uint_32)img.height(), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(p, info);
    std::vector<png_bytep> rows;
    for (int r = 0; r < img.height(); ++r) rows.push_back(const_cast<png_bytep>(img.row(r)));
    // This call runs all the Adam7 passes itself, which is why it needs pointers to all rows at
    // once.
    png_write_image(p, rows.data());
    png_write_end(p, nullptr);
    png_destroy_write_struct(&p, &info);
    return out;
}

// ---- JPEG -----------------------------------------------------------------------

// A marker segment inserted right after SOI.
inline Bytes with_segment(const Bytes& jpeg, std::uint8_t marker, const Bytes& payload) {
    Bytes b(jpeg.begin(), jpeg.begin() + 2);
    b.push_back(0xff);
    b.push_back(marker);
    // The length includes its own two bytes, so a payload can have at most 65533 bytes.
    put16be(b, (std::uint32_t)payload.size() + 2);
    append(b, payload);
    b.insert(b.end(), jpeg.begin() + 2, jpeg.end());
    return b;
}

// Only the payload, with the Exif prefix; with_segment adds marker and length.
inline Bytes exif_app1(int orientation, bool big_endian = false) {
    return exif_block(orientation, big_endian, true);
}

inline Bytes xmp_app1(const std::string& xmp) {
    Bytes b;
    append(b, std::string("http://ns.adobe.com/xap/1.0/", 29));  // with its NUL
    append(b, xmp);
    return b;
}

// A flat CMYK JPEG written by libjpeg; with the Adobe marker the samples are
// stored inverted, as Adobe does.
inline Bytes cmyk_jpeg(int w, int h, const std::uint8_t ink[4], bool adobe, bool ycck = false) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // Given a null buffer, libjpeg allocates one with malloc and stores its address and size in
    // these variables, so it is copied and freed at the end.
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = (JDIMENSION)w;
    c.image_height = (JDIMENSION)h;
    c.input_components = 4;
    c.in_color_space = JCS_CMYK;
    // The defaults depend on in_color_space, so they come after it; they also reset the settings
    // below, which therefore have to follow.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 100, TRUE);
    if (ycck) jpeg_set_colorspace(&c, JCS_YCCK);
    // Choosing CMYK or YCCK turns the Adobe marker on, so this has to come last for a file without
    // it.
    c.write_Adobe_marker = adobe ? TRUE : FALSE;
    jpeg_start_compress(&c, TRUE);
    Bytes row((std::size_t)w * 4);
    // With the marker an ink value of 200 is stored as 55. One row is enough, since each line of
    // the picture is the same.
    for (int x = 0; x < w; ++x)
        for (int k = 0; k < 4; ++k) row[(std::size_t)x * 4 + k] = adobe ? (std::uint8_t)(255 - ink[k]) : ink[k];
    while (c.next_scanline < c.image_height) {
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&c, &p, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes b(out, out + size);
    free(out);
    return b;
}

// ---- TIFF -------------------------------------------------------------------------

// A file written by libtiff: `setup` sets the tags, `write` the data.
inline Bytes libtiff_file(const std::function<void(TIFF*)>& setup, const std::function<void(TIFF*)>& write) {
    TempDir dir;
    auto path = dir.path() / "t.tif";
    TIFF* t = TIFFOpen(path.string().c_str(), "w");
    if (!t) return {};
    setup(t);
    write(t);
    // Closing writes the tag directory, so the file is complete only after this. It is read back
    // before dir goes out of scope and deletes it.
    TIFFClose(t);
    return read_bytes(path);
}

inline std::function<void(TIFF*)> tiff_strip(const Bytes& data) {
    // The bytes are captured by value, so the function can outlive the caller's vector. It writes
    // strip 0, which suits the single strip of tiff_basic.
    return [data](TIFF* t) { TIFFWriteEncodedStrip(t, 0, (void*)data.data(), (tmsize_t)data.size()); };
}

// The usual tags of a w x h, single-strip picture.
inline void tiff_basic(TIFF* t, std::uint32_t w, std::uint32_t h, int bps, int spp, int photometric) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bps);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // As many rows per strip as the picture has puts everything into strip 0.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
}

// Keeps the machine's byte order, in which libtiff takes 16-bit samples.
inline Bytes u16_native(std::initializer_list<std::uint16_t> v) {
    Bytes b(v.size() * 2);
    std::memcpy(b.data(), std::data(v), b.size());
    return b;
}

// A hand-laid little-endian RGB TIFF: IFD first, then `data`, whose declared
// length may exceed what is there (a truncated file).
inline Bytes tiny_tiff(std::uint32_t w, std::uint32_t h, const Bytes& data, std::uint32_t declared) {
    Bytes b;
    append(b, std::string("II*\0", 4));
    put32le(b, 8);
    // Header 8, entry count 2, nine entries of 12 and the next-IFD offset 4 put the bit depths at
    // 122; they take 6 bytes, so the pixels start at 128.
    const std::uint32_t entries = 9, bps_at = 8 + 2 + entries * 12 + 4, data_at = bps_at + 6;
    put16le(b, entries);
    auto entry = [&](std::uint32_t tag, std::uint32_t type, std::uint32_t count, std::uint32_t value) {
        put16le(b, tag);
        put16le(b, type);
        put32le(b, count);
        // A single SHORT sits in the field's first two bytes. A LONG fills it, and three SHORTs
        // need six bytes, so for them the field holds an offset.
        if (type == 3 && count == 1) {
            put16le(b, value);
            put16le(b, 0);
        } else {
            put32le(b, value);
        }
    };
    // TIFF wants entries in ascending tag order; a new one must go in its place and raise the
    // entries count, from which the offsets follow.
    entry(256, 4, 1, w);
    entry(257, 4, 1, h);
    entry(258, 3, 3, bps_at);
    entry(259, 3, 1, 1);
    entry(262, 3, 1, 2);
    entry(273, 4, 1, data_at);
    entry(277, 3, 1, 3);
    entry(278, 4, 1, h);
    entry(279, 4, 1, declared);
    put32le(b, 0);
    // The three bit depths that the entry for tag 258 points to.
    for (int i = 0; i < 3; ++i) put16le(b, 8);
    append(b, data);
    return b;
}

// ---- BMP ------------------------------------------------------------------------

struct BmpSpec {
    // Above 40 the masks are part of the header; at 40 they follow it.
    int header = 40;
    std::int32_t width = 1, height = 1;  // negative height: top-down
    int bits = 24;
    std::uint32_t compression = 0;
    std::vector<std::uint32_t> masks;         // R, G, B (, A)
    std::vector<std::uint32_t> palette;       // 0xRRGGBB
    Bytes data;                               // pixel data as stored
};

inline Bytes make_bmp(const BmpSpec& s) {
    Bytes info;
    put32le(info, (std::uint32_t)s.header);
    put32le(info, (std::uint32_t)s.width);
    // A negative height keeps its two's complement bits: -2 is written as 0xfffffffe and reads
    // back as -2.
    put32le(info, (std::uint32_t)s.height);
    put16le(info, 1);
    put16le(info, (std::uint32_t)s.bits);
    put32le(info, s.compression);
    put32le(info, (std::uint32_t)s.data.size());
    // Pixels per metre, about 72 dpi.
    put32le(info, 2835);
    put32le(info, 2835);
    put32le(info, (std::uint32_t)s.palette.size());
    put32le(info, 0);
    Bytes extra;
    if (s.header > 40) {
        for (std::size_t i = 0; i < 4; ++i) put32le(info, i < s.masks.size() ? s.masks[i] : 0);
        // Header fields and four masks make 56 bytes. A header size of 52 cuts the alpha mask off
        // again, and one of 108 adds 52 zero bytes.
        info.resize((std::size_t)s.header, 0);
    } else {
        for (auto m : s.masks) put32le(extra, m);
    }
    for (auto c : s.palette) {
        // Palette entries are stored as blue, green, red and a reserved zero: 0x112233 becomes 33
        // 22 11 00.
        extra.push_back((std::uint8_t)c);
        extra.push_back((std::uint8_t)(c >> 8));
        extra.push_back((std::uint8_t)(c >> 16));
        extra.push_back(0);
    }
    Bytes b{'B', 'M'};
    // The file header takes 14 bytes, so pixels start at 54 with a plain 40-byte header and at 62
    // when two palette entries follow it.
    std::uint32_t off = 14 + (std::uint32_t)(info.size() + extra.size());
    put32le(b, off + (std::uint32_t)s.data.size());
    put32le(b, 0);
    put32le(b, off);
    append(b, info);
    append(b, extra);
    append(b, s.data);
    return b;
}

// Rows (top to bottom) padded to 4 bytes, stored bottom-up unless top_down.
inline Bytes bmp_rows(const std::vector<Bytes>& rows, bool top_down) {
    Bytes out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Bytes& r = rows[top_down ? i : rows.size() - 1 - i];
        append(out, r);
        // The outer remainder turns a padding of 4 into 0: a row of 6 bytes gets 2 more, a row of
        // 8 none.
        out.resize(out.size() + (4 - r.size() % 4) % 4, 0);
    }
    return out;
}

// ---- GIF ----------------------------------------------------------------------------

struct GifFrame {
    int left = 0, top = 0, width = 1, height = 1;
    // Given top to bottom even for an interlaced frame; make_gif puts the lines in file order.
    Bytes indices;          // width x height
    // A negative value means that no index is transparent.
    int transparent = -1;
    bool interlace = false;
};

// UserData is the pointer passed to EGifOpen. Returning n reports all bytes as written; giflib
// takes another count as a failed write.
inline int gif_write_bytes(GifFileType* g, const GifByteType* data, int n) {
    auto* out = (Bytes*)g->UserData;
    out->insert(out->end(), data, data + n);
    return n;
}

inline Bytes make_gif(int w, int h, const std::vector<std::uint32_t>& colours, const std::vector<GifFrame>& frames,
                      int background = 0) {
    Bytes out;
    int err = 0;
    GifFileType* g = EGifOpen(&out, gif_write_bytes, &err);
    // giflib needs a power of two as map size, so the table has a fixed 256 entries, and those
    // without a given colour stay black.
    std::vector<GifColorType> cols(256);
    for (std::size_t i = 0; i < colours.size() && i < 256; ++i)
        cols[i] = GifColorType{(GifByteType)(colours[i] >> 16), (GifByteType)(colours[i] >> 8), (GifByteType)colours[i]};
    ColorMapObject* map = GifMakeMapObject(256, cols.data());
    EGifSetGifVersion(g, true);
    EGifPutScreenDesc(g, w, h, 8, background, map);
    for (const GifFrame& f : frames) {
        // Flags with bit 0 for transparency, a little-endian delay of 10 hundredths of a second,
        // and the transparent index. The block applies to the image after it, so it is written
        // before the descriptor.
        GifByteType gcb[4] = {(GifByteType)(f.transparent >= 0 ? 1 : 0), 10, 0,
                              (GifByteType)(f.transparent >= 0 ? f.transparent : 0)};
        EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, gcb);
        EGifPutImageDesc(g, f.left, f.top, f.width, f.height, f.interlace, nullptr);
        std::vector<int> order;
        if (f.interlace) {
            // giflib writes lines in the order it gets them, so the four interlace passes are laid
            // out here: 8 lines go out as 0, 4, 2, 6, 1, 3, 5, 7.
            const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
            for (int p = 0; p < 4; ++p)
                for (int y = start[p]; y < f.height; y += step[p]) order.push_back(y);
        } else {
            for (int y = 0; y < f.height; ++y) order.push_back(y);
        }
        for (int y : order) EGifPutLine(g, (GifPixelType*)f.indices.data() + (std::size_t)y * f.width, f.width);
    }
    EGifCloseFile(g, &err);
    // The screen descriptor call made its own copy of the map, so this one is still ours to free.
    GifFreeMapObject(map);
    return out;
}

// ---- WebP ---------------------------------------------------------------------------

inline Bytes webp_lossless(const raster::Image<std::uint8_t>& rgba) {
    std::uint8_t* out = nullptr;
    // The stride assumes four channels. libwebp may change the colour of fully transparent pixels
    // even in lossless mode, so only their alpha is sure to survive.
    std::size_t n = WebPEncodeLosslessRGBA(rgba.data(), rgba.width(), rgba.height(), rgba.width() * 4, &out);
    Bytes b(out, out + n);
    WebPFree(out);
    return b;
}

inline Bytes webp_lossy(const raster::Image<std::uint8_t>& rgba, float quality = 90) {
    std::uint8_t* out = nullptr;
    std::size_t n = WebPEncodeRGBA(rgba.data(), rgba.width(), rgba.height(), rgba.width() * 4, quality, &out);
    Bytes b(out, out + n);
    // The encoder allocated this buffer, so it goes back through libwebp's own function once
    // copied.
    WebPFree(out);
    return b;
}

// The bitstream with metadata chunks ("EXIF", "XMP ") added by the muxer.
inline Bytes webp_with_chunks(const Bytes& webp, const std::vector<std::pair<const char*, Bytes>>& chunks) {
    WebPData in{webp.data(), webp.size()};
    // The 1 asks for a copy of the input, as it does in WebPMuxSetChunk, so the mux does not
    // depend on the callers' buffers.
    WebPMux* mux = WebPMuxCreate(&in, 1);
    for (auto& [fourcc, data] : chunks) {
        WebPData c{data.data(), data.size()};
        WebPMuxSetChunk(mux, fourcc, &c, 1);
    }
    WebPData out;
    WebPDataInit(&out);
    WebPMuxAssemble(mux, &out);
    Bytes b(out.bytes, out.bytes + out.size);
    // Assembling allocates the output, which is separate from the mux and has to be released by
    // itself.
    WebPDataClear(&out);
    WebPMuxDelete(mux);
    return b;
}

inline Bytes webp_animation(const std::vector<raster::Image<std::uint8_t>>& frames) {
    // The first frame sets the canvas, so the list must not be empty, and every frame needs this
    // size and four channels.
    int w = frames[0].width(), h = frames[0].height();
    WebPAnimEncoderOptions opts;
    WebPAnimEncoderOptionsInit(&opts);
    WebPAnimEncoder* enc = WebPAnimEncoderNew(w, h, &opts);
    WebPConfig cfg;
    WebPConfigInit(&cfg);
    cfg.lossless = 1;
    int t = 0;
    for (auto& f : frames) {
        WebPPicture pic;
        WebPPictureInit(&pic);
        pic.width = w;
        pic.height = h;
        // Has to be set before the import, which picks ARGB or YUV storage by it; lossless coding
        // works on ARGB.
        pic.use_argb = 1;
        WebPPictureImportRGBA(&pic, f.data(), w * 4);
        WebPAnimEncoderAdd(enc, &pic, t, &cfg);
        WebPPictureFree(&pic);
        t += 100;
    }
    // The null frame only marks the end time, which gives the last frame its length: two frames
    // start at 0 and 100 ms and end at 200.
    WebPAnimEncoderAdd(enc, nullptr, t, nullptr);
    WebPData out;
    WebPDataInit(&out);
    WebPAnimEncoderAssemble(enc, &out);
    Bytes b(out.bytes, out.bytes + out.size);
    WebPDataClear(&out);
    WebPAnimEncoderDelete(enc);
    return b;
}

// The number of values in px is the channel count, so {10, 20, 30} makes an RGB picture.
inline raster::Image<std::uint8_t> flat(int h, int w, std::initializer_list<std::uint8_t> px) {
    raster::Image<std::uint8_t> img(h, w, (int)px.size());
    for (std::size_t i = 0; i < img.pixels(); ++i) std::copy(px.begin(), px.end(), img.data() + i * px.size());
    return img;
}

}  // namespace velkin::imageio::testing
