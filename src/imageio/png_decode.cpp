// PNG: the header and the metadata come from our own chunk walk (eXIf, the
// "Raw profile type exif" text and the XMP iTXt may sit anywhere, also after
// the image data); the pixels of the plain layouts from our own reader
// (png_direct.cpp), of the others and of any file it is unsure of from libpng.
//
// libpng reports errors by longjmp. The frames that call setjmp (the
// png_stage_* functions) and everything libpng calls back hold nothing with a
// destructor; memory is taken before and released after, in the C++ frames.
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/errors.h"
#include "imageio/formats.h"
#include "imageio/png_pixels.h"

namespace velkin::imageio::detail {

namespace {

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t)p[0] << 24 | (std::uint32_t)p[1] << 16 | (std::uint32_t)p[2] << 8 | p[3];
}

constexpr std::size_t TEXT_LIMIT = 16u << 20;  // inflated metadata text, at most

// zlib-inflated bytes, at most `limit` of them; none when the stream is bad.
std::optional<std::string> inflate_text(const std::uint8_t* data, std::size_t size, std::size_t limit) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return std::nullopt;
    std::string out;
    std::uint8_t buf[16384];
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = (uInt)std::min<std::size_t>(size, 0x7fffffff);
    int ret;
    for (;;) {
        zs.next_out = buf;
        zs.avail_out = sizeof buf;
        ret = inflate(&zs, Z_NO_FLUSH);
        if (ret != Z_OK && ret != Z_STREAM_END) break;
        out.append((const char*)buf, sizeof buf - zs.avail_out);
        if (ret == Z_STREAM_END || out.size() > limit) break;
    }
    inflateEnd(&zs);
    if (ret != Z_STREAM_END) return std::nullopt;
    return out;
}

// Hex digits of an ImageMagick raw profile: "\n<name>\n<length>\n<hex lines>".
std::vector<std::uint8_t> raw_profile_bytes(std::string_view text) {
    std::vector<std::uint8_t> out;
    int newlines = 0;
    std::size_t i = 0;
    for (; i < text.size() && newlines < 3; ++i)
        if (text[i] == '\n') ++newlines;
    int hi = -1;
    for (; i < text.size(); ++i) {
        char c = text[i];
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back((std::uint8_t)(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

struct ChunkScan {
    std::uint32_t width = 0, height = 0;
    int bit_depth = 0, color_type = -1, interlace = 0;
    bool has_trns = false;
    std::optional<std::vector<std::uint8_t>> exif;       // eXIf
    std::optional<std::vector<std::uint8_t>> raw_exif;   // "Raw profile type exif"
    std::optional<std::string> xmp;                      // "XML:com.adobe.xmp"
};

bool valid_ihdr(int depth, int type) {
    switch (type) {
        case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
        case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
        case 2:
        case 4:
        case 6: return depth == 8 || depth == 16;
        default: return false;
    }
}

// Text chunk bodies we care about: keyword, then the text.
void take_text(ChunkScan& scan, const std::string& keyword, std::string text) {
    if (keyword == "Raw profile type exif") {
        if (!scan.raw_exif) scan.raw_exif = raw_profile_bytes(text);
    } else if (keyword == "XML:com.adobe.xmp") {
        if (!scan.xmp) scan.xmp = std::move(text);
    }
}

void scan_text_chunk(ChunkScan& scan, const char* type, const std::uint8_t* d, std::size_t n) {
    const std::uint8_t* nul = (const std::uint8_t*)std::memchr(d, 0, std::min<std::size_t>(n, 80));
    if (!nul) return;
    std::string keyword((const char*)d, (std::size_t)(nul - d));
    if (keyword != "Raw profile type exif" && keyword != "XML:com.adobe.xmp") return;
    const std::uint8_t* p = nul + 1;
    const std::uint8_t* end = d + n;
    if (std::memcmp(type, "tEXt", 4) == 0) {
        take_text(scan, keyword, std::string((const char*)p, (std::size_t)(end - p)));
    } else if (std::memcmp(type, "zTXt", 4) == 0) {
        if (p >= end || *p != 0) return;
        if (auto t = inflate_text(p + 1, (std::size_t)(end - p - 1), TEXT_LIMIT)) take_text(scan, keyword, *t);
    } else {  // iTXt: flag, method, language\0, translated keyword\0, text
        if (end - p < 2) return;
        int compressed = p[0], method = p[1];
        p += 2;
        for (int skip = 0; skip < 2; ++skip) {
            const std::uint8_t* z = (const std::uint8_t*)std::memchr(p, 0, (std::size_t)(end - p));
            if (!z) return;
            p = z + 1;
        }
        if (!compressed) {
            take_text(scan, keyword, std::string((const char*)p, (std::size_t)(end - p)));
        } else if (method == 0) {
            if (auto t = inflate_text(p, (std::size_t)(end - p), TEXT_LIMIT)) take_text(scan, keyword, *t);
        }
    }
}

// Walks the chunks up to IEND or the end of the bytes; IHDR must come first.
ChunkScan scan_chunks(const Source& src) {
    ChunkScan scan;
    std::size_t pos = 8;
    bool first = true;
    while (pos + 8 <= src.size) {
        std::uint32_t len = be32(src.data + pos);
        const char* type = (const char*)src.data + pos + 4;
        std::size_t body = pos + 8;
        bool whole = len <= src.size - body;
        if (first) {
            if (std::memcmp(type, "IHDR", 4) != 0 || len != 13 || !whole) raise_unidentified(src);
            const std::uint8_t* d = src.data + body;
            scan.width = be32(d);
            scan.height = be32(d + 4);
            scan.bit_depth = d[8];
            scan.color_type = d[9];
            scan.interlace = d[12];
            if (scan.width > 0x7fffffff || scan.height > 0x7fffffff || !valid_ihdr(scan.bit_depth, scan.color_type) ||
                d[10] != 0 || d[11] != 0 || scan.interlace > 1)
                raise_unidentified(src);
            check_nonempty(src, scan.width, scan.height);
            first = false;
        } else if (!whole) {
            break;
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            break;
        } else if (std::memcmp(type, "tRNS", 4) == 0) {
            scan.has_trns = true;
        } else if (std::memcmp(type, "eXIf", 4) == 0) {
            if (!scan.exif) scan.exif.emplace(src.data + body, src.data + body + len);
        } else if (std::memcmp(type, "tEXt", 4) == 0 || std::memcmp(type, "zTXt", 4) == 0 ||
                   std::memcmp(type, "iTXt", 4) == 0) {
            scan_text_chunk(scan, type, src.data + body, len);
        }
        if (!whole) break;
        pos = body + len + 4;  // and the CRC
    }
    if (first) raise_unidentified(src);
    return scan;
}

// ---- libpng ---------------------------------------------------------------

struct PngRead {
    png_structp png = nullptr;
    png_infop info = nullptr;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0, pos = 0;
    bool short_read = false;
    char message[256] = {};
    std::size_t rowbytes = 0;
    int channels = 0, bit_depth = 0;

    ~PngRead() {
        if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
};

void png_read_bytes(png_structp png, png_bytep out, std::size_t n) {
    auto* r = (PngRead*)png_get_io_ptr(png);
    if (n > r->size - r->pos) {
        r->short_read = true;
        png_error(png, "image file is truncated");
    }
    std::memcpy(out, r->data + r->pos, n);
    r->pos += n;
}

void png_on_error(png_structp png, png_const_charp text) {
    auto* r = (PngRead*)png_get_error_ptr(png);
    std::snprintf(r->message, sizeof r->message, "%s", text ? text : "");
    png_longjmp(png, 1);
}

void png_on_warning(png_structp, png_const_charp) {}

int png_stage_header(PngRead* r) {
    if (setjmp(png_jmpbuf(r->png))) return 0;
    png_set_read_fn(r->png, r, png_read_bytes);
    png_set_user_limits(r->png, 0x7fffffff, 0x7fffffff);
    // The metadata comes from our own chunk walk: libpng skips every chunk
    // but IHDR, PLTE, tRNS, IDAT and IEND without reading it into memory (an
    // oversized text chunk would otherwise be allocated in full).
    png_set_keep_unknown_chunks(r->png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_read_info(r->png, r->info);
    png_byte type = png_get_color_type(r->png, r->info);
    bool trns = png_get_valid(r->png, r->info, PNG_INFO_tRNS) != 0;
    png_set_expand(r->png);        // palette to RGB, low grey to 8 bits, tRNS to alpha
    png_set_strip_16(r->png);      // the upper byte (never rounding)
    png_set_gray_to_rgb(r->png);
    if (!(type & PNG_COLOR_MASK_ALPHA) && !trns) png_set_add_alpha(r->png, 0xff, PNG_FILLER_AFTER);
    png_set_interlace_handling(r->png);
    png_read_update_info(r->png, r->info);
    r->rowbytes = png_get_rowbytes(r->png, r->info);
    r->channels = png_get_channels(r->png, r->info);
    r->bit_depth = png_get_bit_depth(r->png, r->info);
    return 1;
}

int png_stage_rows(PngRead* r, png_bytep* rows) {
    if (setjmp(png_jmpbuf(r->png))) return 0;
    png_read_image(r->png, rows);
    return 1;
}

}  // namespace

void png_pixels_libpng(const Source& src, std::uint32_t width, std::uint32_t height,
                       raster::Image<std::uint8_t>& out) {
    PngRead r;
    r.data = src.data;
    r.size = src.size;
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, png_on_error, png_on_warning);
    if (!r.png) throw core::MemoryError("out of memory");
    r.info = png_create_info_struct(r.png);
    if (!r.info) throw core::MemoryError("out of memory");
    if (!png_stage_header(&r)) {
        if (r.short_read) raise_truncated();
        raise_unidentified(src);
    }
    if (png_get_image_width(r.png, r.info) != width || png_get_image_height(r.png, r.info) != height ||
        r.channels != 4 || r.bit_depth != 8 || r.rowbytes != (std::size_t)width * 4)
        raise_broken("unexpected PNG sample layout");

    raster::Image<std::uint8_t> img((int)height, (int)width, 4);
    std::vector<png_bytep> rows(height);
    for (std::uint32_t y = 0; y < height; ++y) rows[y] = img.row((int)y);
    if (!png_stage_rows(&r, rows.data())) {
        if (r.short_read) raise_truncated();
        raise_broken(r.message);
    }
    out = std::move(img);
}

void decode_png(const Source& src, PictureHeader& hdr, raster::Image<std::uint8_t>* pixels) {
    ChunkScan scan = scan_chunks(src);
    hdr.width = scan.width;
    hdr.height = scan.height;
    hdr.has_alpha = (scan.color_type & 4) != 0 || scan.has_trns;
    std::optional<int> exif;
    if (scan.exif) exif = exif_orientation(scan.exif->data(), scan.exif->size());
    else if (scan.raw_exif) exif = exif_orientation(scan.raw_exif->data(), scan.raw_exif->size());
    hdr.orientation = resolve_orientation(exif, scan.xmp ? xmp_orientation(*scan.xmp) : std::nullopt);
    if (!pixels) return;
    check_pixel_ceiling(scan.width, scan.height);
    if (png_pixels_direct(src, scan.width, scan.height, *pixels)) return;
    png_pixels_libpng(src, scan.width, scan.height, *pixels);
}

}  // namespace velkin::imageio::detail
