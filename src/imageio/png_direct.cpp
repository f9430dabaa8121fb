// The pixels of the plain PNG layouts without libpng: libpng inflates the
// image data a piece at a time and hands out one row per call, which costs
// more than the picture's whole trace on a quiet icon. Here the stream is
// inflated at once (libdeflate) and the rows unfiltered in a tight loop.
//
// What this reader takes it gives exactly as the libpng path would (same
// transformations: palette and tRNS expanded, grey to RGB, opaque alpha
// added). Everything it is not sure libpng accepts as it is goes back to
// libpng: a CRC mismatch anywhere up to the last IDAT, a chunk libpng refuses
// or handles with a warning, a stream that is short, long, followed by more
// data or whose window could make zlib refuse it, a bad filter byte.
#include <libdeflate.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "imageio/png_pixels.h"

namespace velkin::imageio::detail {

namespace {

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t)p[0] << 24 | (std::uint32_t)p[1] << 16 | (std::uint32_t)p[2] << 8 | p[3];
}

bool letter(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_type(const std::uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

struct DecompressorFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// What the chunks before the image data say about the pixels.
struct Layout {
    int color_type = 0;
    int channels = 0;                            // samples per pixel as stored
    std::array<std::uint32_t, 256> palette{};   // RGBA in memory order (palette pictures)
    bool has_trns = false;
    std::uint8_t trns[3] = {};                   // grey or RGB key (8-bit value)
};

// One row's filter undone in place; `prev` is the row above, unfiltered (all
// zeros for the first row). Integer arithmetic mod 256, as the format has it.
template <int bpp>
bool unfilter_row(int filter, std::uint8_t* x, const std::uint8_t* prev, std::size_t n) {
    switch (filter) {
        case 0: return true;
        case 1:
            for (std::size_t i = bpp; i < n; ++i) x[i] = (std::uint8_t)(x[i] + x[i - bpp]);
            return true;
        case 2:
            for (std::size_t i = 0; i < n; ++i) x[i] = (std::uint8_t)(x[i] + prev[i]);
            return true;
        case 3:
            for (std::size_t i = 0; i < bpp && i < n; ++i) x[i] = (std::uint8_t)(x[i] + (prev[i] >> 1));
            for (std::size_t i = bpp; i < n; ++i) x[i] = (std::uint8_t)(x[i] + ((x[i - bpp] + prev[i]) >> 1));
            return true;
        case 4:
            for (std::size_t i = 0; i < bpp && i < n; ++i) x[i] = (std::uint8_t)(x[i] + prev[i]);
            for (std::size_t i = bpp; i < n; ++i) {
                int a = x[i - bpp], b = prev[i], c = prev[i - bpp];
                int pa = b - c, pb = a - c;
                int pc = pa + pb;
                pa = pa < 0 ? -pa : pa;
                pb = pb < 0 ? -pb : pb;
                pc = pc < 0 ? -pc : pc;
                int pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
                x[i] = (std::uint8_t)(x[i] + pred);
            }
            return true;
        default: return false;
    }
}

#if defined(__SSE2__)
// Four bytes at p in the low four 16-bit lanes.
inline __m128i widen4(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128((int)v), _mm_setzero_si128());
}

// The Paeth predictor of 16-bit lanes a (left), b (up) and c (up-left):
// pa <= pb && pa <= pc: a; else pb <= pc: b; else c.
inline __m128i paeth_predictor(__m128i a, __m128i b, __m128i c) {
    const __m128i zero = _mm_setzero_si128();
    __m128i pa = _mm_sub_epi16(b, c);  // p - a
    __m128i pb = _mm_sub_epi16(a, c);  // p - b
    __m128i pc = _mm_add_epi16(pa, pb);
    pa = _mm_max_epi16(pa, _mm_sub_epi16(zero, pa));
    pb = _mm_max_epi16(pb, _mm_sub_epi16(zero, pb));
    pc = _mm_max_epi16(pc, _mm_sub_epi16(zero, pc));
    const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    const __m128i b_or_c = _mm_xor_si128(b, _mm_and_si128(_mm_xor_si128(b, c), _mm_cmpgt_epi16(pb, pc)));
    return _mm_xor_si128(a, _mm_and_si128(_mm_xor_si128(a, b_or_c), not_a));
}

// Paeth on 3- or 4-byte pixels, a pixel at a time in 16-bit lanes: the same
// integer sums and choices as the byte loop (SSE2 is part of every x86-64).
// Four bytes are read a pixel, so the rows need one byte of slack after them;
// with 3-byte pixels the fourth lane carries the next pixel's raw byte along,
// unused, and only three bytes are stored.
template <int bpp>
void paeth_sse2(std::uint8_t* x, const std::uint8_t* prev, std::size_t n) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i low = _mm_set1_epi16(0xff);
    __m128i a = zero, c = zero;
    for (std::size_t i = 0; i + bpp <= n; i += bpp) {
        __m128i b = widen4(prev + i);
        __m128i raw = widen4(x + i);
        const __m128i pred = paeth_predictor(a, b, c);
        __m128i sum = _mm_and_si128(_mm_add_epi16(raw, pred), low);
        std::uint32_t v = (std::uint32_t)_mm_cvtsi128_si32(_mm_packus_epi16(sum, zero));
        std::memcpy(x + i, &v, bpp);
        a = sum;
        c = b;
    }
}

// Sub on 3- or 4-byte pixels, the one to the left kept in a register (four
// bytes read a pixel, `bpp` stored: the rows have a byte of slack).
template <int bpp>
void sub_sse2(std::uint8_t* x, std::size_t n) {
    __m128i a = _mm_setzero_si128();
    for (std::size_t i = 0; i + bpp <= n; i += bpp) {
        std::uint32_t v;
        std::memcpy(&v, x + i, 4);
        a = _mm_add_epi8(_mm_cvtsi32_si128((int)v), a);
        v = (std::uint32_t)_mm_cvtsi128_si32(a);
        std::memcpy(x + i, &v, bpp);
    }
}

// Two rows of Paeth at once, the lower (x1, right after x0) one pixel behind
// the upper: the pixel above it is the one the upper row has just made. The
// low four lanes carry the upper row, the high four the lower one; each lane
// gets the sums of the loop above.
template <int bpp>
void paeth2_sse2(std::uint8_t* x0, std::uint8_t* x1, const std::uint8_t* prev, std::size_t n) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i low = _mm_set1_epi16(0xff);
    const std::size_t pixels = n / bpp;
    __m128i a = zero, c = zero, sum = zero;
    for (std::size_t k = 0; k <= pixels; ++k) {
        // Upper row: pixel k (past its end on the last step, unused); lower
        // row: pixel k - 1 (before its start on the first step, unused).
        __m128i b = _mm_unpacklo_epi64(widen4(prev + k * bpp), sum);
        __m128i raw = _mm_unpacklo_epi64(widen4(x0 + k * bpp), k ? widen4(x1 + (k - 1) * bpp) : zero);
        const __m128i pred = paeth_predictor(a, b, c);
        sum = _mm_and_si128(_mm_add_epi16(raw, pred), low);
        if (k == 0) sum = _mm_unpacklo_epi64(sum, zero);  // the lower row starts from zeros
        std::uint64_t v = (std::uint64_t)_mm_cvtsi128_si64(_mm_packus_epi16(sum, zero));
        std::uint32_t up = (std::uint32_t)v, down = (std::uint32_t)(v >> 32);
        if (k < pixels) std::memcpy(x0 + k * bpp, &up, bpp);
        if (k) std::memcpy(x1 + (k - 1) * bpp, &down, bpp);
        a = sum;
        c = b;
    }
}
#endif

bool unfilter(int channels, int filter, std::uint8_t* x, const std::uint8_t* prev, std::size_t n) {
#if defined(__SSE2__)
    if (filter == 2) {
        std::size_t i = 0;
        for (; i + 16 <= n; i += 16) {
            __m128i v = _mm_add_epi8(_mm_loadu_si128((const __m128i*)(x + i)), _mm_loadu_si128((const __m128i*)(prev + i)));
            _mm_storeu_si128((__m128i*)(x + i), v);
        }
        for (; i < n; ++i) x[i] = (std::uint8_t)(x[i] + prev[i]);
        return true;
    }
    if (filter == 1 && channels == 3) {
        sub_sse2<3>(x, n);
        return true;
    }
    if (filter == 1 && channels == 4) {
        sub_sse2<4>(x, n);
        return true;
    }
    if (filter == 4 && channels == 3) {
        paeth_sse2<3>(x, prev, n);
        return true;
    }
    if (filter == 4 && channels == 4) {
        paeth_sse2<4>(x, prev, n);
        return true;
    }
#endif
    switch (channels) {
        case 1: return unfilter_row<1>(filter, x, prev, n);
        case 2: return unfilter_row<2>(filter, x, prev, n);
        case 3: return unfilter_row<3>(filter, x, prev, n);
        default: return unfilter_row<4>(filter, x, prev, n);
    }
}

// One unfiltered row as RGBA.
void expand_row(const Layout& L, const std::uint8_t* s, std::uint8_t* d, std::size_t w) {
    switch (L.color_type) {
        case 6: std::memcpy(d, s, w * 4); break;
        case 2:
            if (L.has_trns) {
                for (std::size_t i = 0; i < w; ++i, s += 3, d += 4) {
                    d[0] = s[0];
                    d[1] = s[1];
                    d[2] = s[2];
                    d[3] = (s[0] == L.trns[0] && s[1] == L.trns[1] && s[2] == L.trns[2]) ? 0 : 255;
                }
            } else if constexpr (std::endian::native == std::endian::little) {
                // A 4-byte read a pixel, its fourth byte replaced (the row
                // has a byte of slack after it).
                for (std::size_t i = 0; i < w; ++i, s += 3, d += 4) {
                    std::uint32_t v;
                    std::memcpy(&v, s, 4);
                    v |= 0xff000000u;
                    std::memcpy(d, &v, 4);
                }
            } else {
                for (std::size_t i = 0; i < w; ++i, s += 3, d += 4) {
                    d[0] = s[0];
                    d[1] = s[1];
                    d[2] = s[2];
                    d[3] = 255;
                }
            }
            break;
        case 0:
            for (std::size_t i = 0; i < w; ++i, d += 4) {
                d[0] = d[1] = d[2] = s[i];
                d[3] = (L.has_trns && s[i] == L.trns[0]) ? 0 : 255;
            }
            break;
        case 4:
            for (std::size_t i = 0; i < w; ++i, s += 2, d += 4) {
                d[0] = d[1] = d[2] = s[0];
                d[3] = s[1];
            }
            break;
        default:  // 3
            for (std::size_t i = 0; i < w; ++i, d += 4) std::memcpy(d, &L.palette[s[i]], 4);
            break;
    }
}

}  // namespace

bool png_pixels_direct(const Source& src, std::uint32_t width, std::uint32_t height,
                       raster::Image<std::uint8_t>& out) {
    const std::uint8_t* data = src.data;
    const std::size_t size = src.size;
    if (size < 8 + 25) return false;
    const std::uint8_t* ih = data + 16;
    if (!is_type(data + 12, "IHDR") || be32(data + 8) != 13) return false;
    if (be32(ih) != width || be32(ih + 4) != height || ih[8] != 8 || ih[10] != 0 || ih[11] != 0 || ih[12] != 0)
        return false;
    Layout L;
    L.color_type = ih[9];
    switch (L.color_type) {
        case 0: L.channels = 1; break;
        case 2: L.channels = 3; break;
        case 3: L.channels = 1; break;
        case 4: L.channels = 2; break;
        case 6: L.channels = 4; break;
        default: return false;
    }
    if (width == 0 || height == 0 || width > 0x7fffffff || height > 0x7fffffff) return false;

    // The chunks up to the image data, as libpng walks them (IHDR, PLTE and
    // tRNS taken, every other chunk skipped); then the run of IDAT chunks.
    int num_palette = 0;
    bool have_plte = false;
    std::uint8_t plte[768];
    const std::uint8_t* trns_body = nullptr;
    std::uint32_t trns_len = 0;
    struct Piece {
        const std::uint8_t* p;
        std::size_t n;
    };
    std::vector<Piece> idat;
    std::size_t idat_total = 0;
    std::size_t pos = 8;
    bool first = true;
    for (;;) {
        if (size - pos < 12) {
            if (!idat.empty()) break;
            return false;
        }
        std::uint32_t len = be32(data + pos);
        const std::uint8_t* type = data + pos + 4;
        const std::uint8_t* body = type + 4;
        if (len > 0x7fffffff || len > size - pos - 12) {
            if (!idat.empty()) break;  // libpng stops before it
            return false;
        }
        bool is_idat = is_type(type, "IDAT");
        if (!idat.empty() && !is_idat) break;
        if (!letter(type[0]) || !letter(type[1]) || !letter(type[2]) || !letter(type[3])) return false;
        if (libdeflate_crc32(0, type, (std::size_t)len + 4) != be32(body + len)) return false;
        if (first) {
            first = false;  // the IHDR read above
        } else if (is_idat) {
            idat.push_back({body, len});
            idat_total += len;
        } else if (is_type(type, "PLTE")) {
            // Grey pictures ignore it with a warning; more than one, an
            // empty or odd-sized one, or one after tRNS, libpng refuses or
            // handles its own way.
            if (have_plte || trns_body || L.color_type == 0 || L.color_type == 4) return false;
            if (len == 0 || len > 768 || len % 3 != 0) return false;
            have_plte = true;
            num_palette = (int)(len / 3);
            std::memcpy(plte, body, len);
        } else if (is_type(type, "tRNS")) {
            if (trns_body) return false;
            trns_body = body;
            trns_len = len;
        } else if (!(type[0] & 0x20)) {
            return false;  // IHDR again, IEND before the data, an unknown critical chunk
        }
        pos += (std::size_t)len + 12;
    }

    if (L.color_type == 3 && !have_plte) return false;
    if (trns_body) {
        switch (L.color_type) {
            case 0:
                if (trns_len != 2 || trns_body[0] != 0) return false;
                L.trns[0] = trns_body[1];
                break;
            case 2:
                if (trns_len != 6 || trns_body[0] != 0 || trns_body[2] != 0 || trns_body[4] != 0) return false;
                L.trns[0] = trns_body[1];
                L.trns[1] = trns_body[3];
                L.trns[2] = trns_body[5];
                break;
            case 3:
                if (trns_len == 0 || trns_len > (std::uint32_t)num_palette) return false;
                break;
            default: return false;  // ignored next to an alpha channel, with a warning
        }
        L.has_trns = true;
    }
    if (L.color_type == 3) {
        // Entries past the palette are black, as libpng's zeroed table has it.
        for (int i = 0; i < 256; ++i) {
            std::uint8_t px[4] = {0, 0, 0, 255};
            if (i < num_palette) std::memcpy(px, plte + 3 * i, 3);
            if (trns_body && (std::uint32_t)i < trns_len) px[3] = trns_body[i];
            std::memcpy(&L.palette[i], px, 4);
        }
    }

    // The stream in one piece.
    const std::size_t rowbytes = (std::size_t)width * L.channels;
    const std::size_t stride = rowbytes + 1;
    const std::size_t want = stride * height;
    std::vector<std::uint8_t> joined;
    const std::uint8_t* z;
    if (idat.size() == 1) {
        z = idat[0].p;
    } else {
        joined.resize(idat_total);
        std::size_t at = 0;
        for (const Piece& p : idat) {
            if (p.n) std::memcpy(joined.data() + at, p.p, p.n);
            at += p.n;
        }
        z = joined.data();
    }
    if (idat_total < 2) return false;
    // zlib keeps only the window the header names: a distance beyond it is an
    // error there, while libdeflate always reaches 32 KiB back. Sure only when
    // the window is the largest or covers the whole image data.
    int window_bits = (z[0] >> 4) + 8;
    if (window_bits < 15 && want > ((std::size_t)1 << window_bits)) return false;

    std::unique_ptr<std::uint8_t[]> raw(new std::uint8_t[want + 4]);  // slack for the 4-byte reads
    std::unique_ptr<libdeflate_decompressor, DecompressorFree> dec(libdeflate_alloc_decompressor());
    if (!dec) return false;
    std::size_t used = 0;
    if (libdeflate_zlib_decompress_ex(dec.get(), z, idat_total, raw.get(), want, &used, nullptr) != LIBDEFLATE_SUCCESS)
        return false;
    if (used != idat_total) return false;  // more data behind the stream
    joined = {};

    // The rows: unfiltered in place, each into the picture as RGBA.
    raster::Image<std::uint8_t> img((int)height, (int)width, 4, raster::unfilled);
    std::vector<std::uint8_t> zeros(rowbytes + 4, 0);
    const std::uint8_t* prev = zeros.data();
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = raw.get() + (std::size_t)y * stride;
#if defined(__SSE2__)
        if (row[0] == 4 && y + 1 < height && row[stride] == 4 && (L.channels == 3 || L.channels == 4)) {
            if (L.channels == 3) paeth2_sse2<3>(row + 1, row + stride + 1, prev, rowbytes);
            else paeth2_sse2<4>(row + 1, row + stride + 1, prev, rowbytes);
            expand_row(L, row + 1, img.row((int)y), width);
            expand_row(L, row + stride + 1, img.row((int)y + 1), width);
            prev = row + stride + 1;
            ++y;
            continue;
        }
#endif
        if (!unfilter(L.channels, row[0], row + 1, prev, rowbytes)) return false;
        expand_row(L, row + 1, img.row((int)y), width);
        prev = row + 1;
    }
    out = std::move(img);
    return true;
}

}  // namespace velkin::imageio::detail
