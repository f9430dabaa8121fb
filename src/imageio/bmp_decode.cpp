// BMP, our own decoder; every read is checked against the end of the bytes.
// Headers: OS/2 core (12), OS/2 2.x (16, 64), Windows 40, 52, 56, 108, 124.
// Layouts: 1/4/8-bit palette (also RLE8/RLE4), 16-bit (5-5-5 or bit fields),
// 24-bit, 32-bit (BI_RGB is B, G, R and an unused byte; bit fields with an
// alpha mask give alpha). Rows are bottom-up unless the height is negative.
#include <bit>
#include <cstring>
#include <vector>

#include "core/errors.h"
#include "imageio/formats.h"

namespace velkin::imageio::detail {

namespace {

constexpr std::uint32_t BI_RGB = 0, BI_RLE8 = 1, BI_RLE4 = 2, BI_BITFIELDS = 3, BI_ALPHABITFIELDS = 6;

std::uint32_t le16(const std::uint8_t* p) { return (std::uint32_t)(p[0] | p[1] << 8); }
// Each byte is widened before the shift, because a byte of 128 or more shifted by 24 would not fit
// a signed int.
std::uint32_t le32(const std::uint8_t* p) {
    return (std::uint32_t)p[0] | (std::uint32_t)p[1] << 8 | (std::uint32_t)p[2] << 16 | (std::uint32_t)p[3] << 24;
}

// One channel of a bit-field pixel, spread over 0..255.
struct Field {
    std::uint32_t mask = 0;
    int shift = 0;
    std::uint32_t max = 0;

    // For the mask 0x03e0, shift is 5 and max is 31. A zero mask is left out because countr_zero
    // would give 32, and shifting a 32-bit value by that much is undefined.
    explicit Field(std::uint32_t m = 0) : mask(m) {
        if (m) {
            shift = std::countr_zero(m);
            max = m >> shift;
        }
    }
    std::uint8_t get(std::uint32_t px) const {
        if (!max) return 0;
        // With that mask the pixel 0x0200 gives 16, and 16 * 255 / 31 is 131. The product is
        // formed in 64 bits because a wide mask times 255 would overflow 32.
        return (std::uint8_t)((std::uint64_t)((px & mask) >> shift) * 255 / max);
    }
};

// What read_info has learnt from the headers. height holds the size without its sign, which is
// kept in top_down.
struct BmpInfo {
    std::uint32_t header_size = 0;
    std::int64_t width = 0, height = 0;
    bool top_down = false;
    int bits = 0;
    std::uint32_t compression = BI_RGB;
    std::uint32_t colors_used = 0;
    std::uint32_t masks[4] = {0, 0, 0, 0};  // R, G, B, A
    bool have_masks = false;
    // Offset from the start of the file to the first byte after the header and any masks stored
    // behind it.
    std::size_t palette_at = 0;
    int palette_entry = 4;                  // bytes a palette entry
};

BmpInfo read_info(const Source& src) {
    const std::uint8_t* d = src.data;
    std::size_t n = src.size;
    // The 14-byte file header and the 4-byte size field that follows it must be there before that
    // size can be read.
    if (n < 18) raise_unidentified(src);
    BmpInfo info;
    info.header_size = le32(d + 14);
    std::uint32_t hs = info.header_size;
    if (hs != 12 && hs != 16 && hs != 40 && hs != 52 && hs != 56 && hs != 64 && hs != 108 && hs != 124)
        raise_unidentified(src);
    if (14 + (std::size_t)hs > n) raise_unidentified(src);
    const std::uint8_t* h = d + 14;
    std::int64_t raw_height;
    if (hs == 12) {
        info.width = le16(h + 4);
        // The 12-byte header has a signed 16-bit height, so 0xFFFE means 2 rows stored top-down;
        // its width is unsigned.
        raw_height = (std::int16_t)le16(h + 6);
        info.bits = (int)le16(h + 10);
        info.palette_entry = 3;
    } else {
        info.width = (std::int32_t)le32(h + 4);
        raw_height = (std::int32_t)le32(h + 8);
        info.bits = (int)le16(h + 14);
        if (hs >= 40) {
            info.compression = le32(h + 16);
            info.colors_used = le32(h + 32);
        } else if (hs == 16) {
            // A 16-byte header ends before the compression field, so nothing may be read from
            // there.
            info.compression = BI_RGB;
        }
        // Without this check, value 3 in a 64-byte header would be taken for bit fields below.
        if (hs == 64 && info.compression != BI_RGB && info.compression != BI_RLE8 && info.compression != BI_RLE4)
            raise_unsupported("OS/2 BMP compression (" + std::to_string(info.compression) + ")");
    }
    info.top_down = raw_height < 0;
    // The 64-bit type makes the negation valid even for the lowest 32-bit height, -2147483648.
    info.height = raw_height < 0 ? -raw_height : raw_height;
    if (info.width < 0) raise_unidentified(src);
    check_nonempty(src, (std::uint64_t)info.width, (std::uint64_t)info.height);

    std::size_t after = 14 + hs;
    if (info.compression == BI_BITFIELDS || info.compression == BI_ALPHABITFIELDS) {
        int count = info.compression == BI_ALPHABITFIELDS ? 4 : 3;
        // Headers of 52 bytes and more hold the masks themselves from offset 40: three fit into 52
        // bytes, four into 56. Shorter ones have them behind the header, so a 40-byte header with
        // three masks moves the palette from 54 to 66.
        if (hs >= 52) {
            for (int i = 0; i < (hs >= 56 ? 4 : 3); ++i) info.masks[i] = le32(h + 40 + 4 * i);
            // A 52-byte header has no room for alpha, so the fourth mask is read from the 4 bytes
            // behind it.
            if (count == 4 && hs < 56) {
                if (after + 4 > n) raise_unidentified(src);
                info.masks[3] = le32(d + after);
                after += 4;
            }
        } else {
            if (after + 4 * (std::size_t)count > n) raise_unidentified(src);
            for (int i = 0; i < count; ++i) info.masks[i] = le32(d + after + 4 * i);
            after += 4 * (std::size_t)count;
        }
        info.have_masks = true;
    }
    info.palette_at = after;

    // Past this switch bits is 1, 4, 8, 16, 24 or 32, and run-length data has the depth its
    // decoder expects. The palette size and the division 8 / bits in decode_bmp depend on that.
    switch (info.compression) {
        case BI_RGB:
            if (info.bits != 1 && info.bits != 4 && info.bits != 8 && info.bits != 16 && info.bits != 24 &&
                info.bits != 32)
                raise_unsupported("BMP bit depth (" + std::to_string(info.bits) + ")");
            break;
        case BI_RLE8:
            if (info.bits != 8) raise_unidentified(src);
            break;
        case BI_RLE4:
            if (info.bits != 4) raise_unidentified(src);
            break;
        case BI_BITFIELDS:
        case BI_ALPHABITFIELDS:
            if (info.bits != 16 && info.bits != 24 && info.bits != 32) raise_unidentified(src);
            break;
        default: raise_unsupported("BMP compression (" + std::to_string(info.compression) + ")");
    }
    return info;
}

// Palette-indexed pixels, a row of `width` entries to RGBA.
struct Palette {
    std::uint8_t rgba[256][4];
    int count = 0;
};

Palette read_palette(const Source& src, const BmpInfo& info) {
    Palette pal;
    std::memset(pal.rgba, 0, sizeof pal.rgba);
    // Slots the file does not fill stay opaque black, so a pixel index beyond the stored colours
    // still finds an entry.
    for (auto& e : pal.rgba) e[3] = 255;
    std::uint32_t count = info.colors_used;
    std::uint32_t full = 1u << info.bits;
    // Zero means a full palette, and a larger count is cut to what the depth can address: 300
    // colours at 8 bits become 256, which is also the size of the table.
    if (count == 0 || count > full) count = full;
    std::size_t need = (std::size_t)count * info.palette_entry;
    if (info.palette_at + need > src.size) raise_unidentified(src);
    const std::uint8_t* p = src.data + info.palette_at;
    // Entries are stored blue, green, red. The fourth byte of a longer entry is skipped, so alpha
    // stays 255.
    for (std::uint32_t i = 0; i < count; ++i, p += info.palette_entry) {
        pal.rgba[i][0] = p[2];
        pal.rgba[i][1] = p[1];
        pal.rgba[i][2] = p[0];
    }
    pal.count = (int)count;
    return pal;
}

// RLE8 / RLE4 into palette indices (row 0 = first stored row); pixels the
// data never reaches keep index 0.
void decode_rle(const Source& src, std::size_t at, const BmpInfo& info, std::vector<std::uint8_t>& idx) {
    const std::uint8_t* d = src.data;
    std::size_t n = src.size, p = at;
    const std::int64_t w = info.width, h = info.height;
    const bool four = info.compression == BI_RLE4;
    std::int64_t x = 0, y = 0;
    // x moves on even outside the picture, so an overlong run is dropped at the right edge instead
    // of spilling into the next row. Only upper limits need testing because x and y never become
    // negative.
    auto put = [&](std::uint8_t v) {
        if (x < w && y < h) idx[(std::size_t)(y * w + x)] = v;
        ++x;
    };
    while (y < h) {
        if (p + 2 > n) {
            if (y == h - 1 && x >= w) return;  // complete, only the final marker is missing
            raise_truncated();
        }
        std::uint8_t count = d[p], value = d[p + 1];
        p += 2;
        if (count > 0) {
            // With RLE4 the two halves of the byte alternate, high half first: count 5 with value
            // 0x3A gives 3, 10, 3, 10, 3.
            for (int i = 0; i < count; ++i) put(four ? (i & 1 ? value & 15 : value >> 4) : value);
            continue;
        }
        if (value == 0) {  // end of line
            x = 0;
            ++y;
        } else if (value == 1) {  // end of bitmap
            return;
        } else if (value == 2) {  // delta
            if (p + 2 > n) raise_truncated();
            // A delta only moves the position forward; the pixels it passes over keep index 0.
            x += d[p];
            y += d[p + 1];
            p += 2;
        } else {  // absolute run of `value` pixels, padded to a 16-bit boundary
            // Five RLE4 pixels take 3 bytes and p moves by 4; five RLE8 pixels take 5 bytes and p
            // moves by 6. If the padding byte is missing at the end, p passes n by one and the
            // check at the top of the loop catches it.
            std::size_t bytes = four ? (value + 1u) / 2 : value;
            if (p + bytes > n) raise_truncated();
            for (int i = 0; i < value; ++i) put(four ? (i & 1 ? d[p + i / 2] & 15 : d[p + i / 2] >> 4) : d[p + i]);
            p += bytes + (bytes & 1);
        }
    }
}

}  // namespace

void decode_bmp(const Source& src, PictureHeader& hdr, raster::Image<std::uint8_t>* pixels) {
    if (src.size < 14) raise_unidentified(src);
    BmpInfo info = read_info(src);
    hdr.width = info.width;
    hdr.height = info.height;
    hdr.orientation = 1;
    bool bitfields = info.compression == BI_BITFIELDS || info.compression == BI_ALPHABITFIELDS;
    // Must agree with the choice of fa below, which also takes the alpha mask only at 32 bits.
    hdr.has_alpha = bitfields && info.bits == 32 && info.masks[3] != 0;
    // A null pixels asks for the header alone, so palette and pixel data are not examined on that
    // path.
    if (!pixels) return;
    // Comes before the sizes are narrowed to int and before any memory is taken for them.
    check_pixel_ceiling((std::uint64_t)info.width, (std::uint64_t)info.height);

    Palette pal;
    if (info.bits <= 8) pal = read_palette(src, info);
    // Cannot pass src.size, because read_info and read_palette have checked these bytes; the
    // subtraction src.size - at below therefore cannot wrap.
    std::size_t palette_end = info.palette_at + (info.bits <= 8 ? (std::size_t)pal.count * info.palette_entry : 0);
    std::size_t at = le32(src.data + 10);
    if (at < palette_end || at >= src.size) at = palette_end;  // a bogus offset: the data follows the palette

    const int w = (int)info.width, h = (int)info.height;
    const bool rle = info.compression == BI_RLE8 || info.compression == BI_RLE4;
    const std::uint64_t row_bits = (std::uint64_t)info.bits * (std::uint64_t)w;
    // Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, giving a stride of 16 and a
    // last row of 15. Two such rows need at least 31 bytes.
    const std::uint64_t stride = (row_bits + 31) / 32 * 4;
    const std::uint64_t last_row = (row_bits + 7) / 8;  // the final row may lack its padding
    // Uncompressed data must all be there before any pixel memory is taken.
    if (!rle && (std::uint64_t)(src.size - at) < stride * (std::uint64_t)(h - 1) + last_row) raise_truncated();

    raster::Image<std::uint8_t> img(h, w, 4);
    // Maps a stored row to its picture row: with a height of 3, stored rows 0, 1, 2 go to 2, 1, 0
    // unless the picture is top-down.
    auto out_row = [&](std::int64_t stored) { return img.row(info.top_down ? (int)stored : h - 1 - (int)stored); };

    if (rle) {
        // Indices are decoded for the whole picture first, because the data may skip pixels or end
        // early; those then show palette entry 0.
        std::vector<std::uint8_t> idx((std::size_t)w * h, 0);
        decode_rle(src, at, info, idx);
        for (int y = 0; y < h; ++y) {
            std::uint8_t* dst = out_row(y);
            for (int x = 0; x < w; ++x) std::memcpy(dst + 4 * (std::size_t)x, pal.rgba[idx[(std::size_t)y * w + x]], 4);
        }
        *pixels = std::move(img);
        return;
    }

    // A Field left at its default has max 0, which reads as 0 for a colour and as opaque for
    // alpha.
    Field fr, fg, fb, fa;
    if (bitfields) {
        fr = Field(info.masks[0]);
        fg = Field(info.masks[1]);
        fb = Field(info.masks[2]);
        fa = Field(info.bits == 32 ? info.masks[3] : 0);
    } else if (info.bits == 16) {
        // Without bit fields, 16-bit pixels have 5 bits a channel and the top bit is ignored.
        fr = Field(0x7c00);
        fg = Field(0x03e0);
        fb = Field(0x001f);
    }
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* s = src.data + at + stride * (std::uint64_t)y;
        std::uint8_t* dst = out_row(y);
        for (int x = 0; x < w; ++x, dst += 4) {
            if (info.bits <= 8) {
                int per = 8 / info.bits;
                // The leftmost pixel sits in the highest bits. At 4 bits, x = 2 reads byte 1
                // shifted by 4 and x = 3 reads the same byte shifted by 0; at 1 bit, x = 10 reads
                // byte 1 shifted by 5.
                int v = s[x / per] >> (8 - info.bits * (x % per + 1)) & ((1 << info.bits) - 1);
                std::memcpy(dst, pal.rgba[v], 4);
                continue;
            }
            std::uint32_t px;
            if (info.bits == 16) {
                px = le16(s + 2 * (std::size_t)x);
            } else if (info.bits == 24) {
                const std::uint8_t* q = s + 3 * (std::size_t)x;
                px = (std::uint32_t)q[0] | (std::uint32_t)q[1] << 8 | (std::uint32_t)q[2] << 16;
                // Plain 24-bit pixels are copied directly; with masks, px goes on to the fields
                // below.
                if (!bitfields) {
                    dst[0] = q[2], dst[1] = q[1], dst[2] = q[0], dst[3] = 255;
                    continue;
                }
            } else {
                const std::uint8_t* q = s + 4 * (std::size_t)x;
                if (!bitfields) {
                    dst[0] = q[2], dst[1] = q[1], dst[2] = q[0], dst[3] = 255;
                    continue;
                }
                px = le32(q);
            }
            dst[0] = fr.get(px);
            dst[1] = fg.get(px);
            dst[2] = fb.get(px);
            // Without an alpha mask the pixel is opaque; get alone would return 0 and make it
            // invisible.
            dst[3] = fa.max ? fa.get(px) : 255;
        }
    }
    *pixels = std::move(img);
}

}  // namespace velkin::imageio::detail
