// The PNG reader of the plain layouts against the libpng path: the same
// pixels for every filter, colour type and width, and every file it is not
// sure of left to libpng, whose error stays the one raised.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/errors.h"
#include "fixtures.h"
#include "imageio/png_pixels.h"

namespace velkin::imageio::testing {
namespace {

using detail::Source;

// The filtered rows of a picture, filter (y + shift) % 5 on row y (shift 5:
// Paeth but for an Up row 4; 6: Paeth throughout); each row as the format
// defines the filters (bpp bytes per pixel).
Bytes filter_rows(const std::vector<Bytes>& rows, int bpp, int shift) {
    Bytes raw;
    // The row above the first counts as all zeros, so Up, Average and Paeth need no special case
    // on row 0.
    Bytes zero(rows.empty() ? 0 : rows[0].size(), 0);
    for (std::size_t y = 0; y < rows.size(); ++y) {
        const Bytes& x = rows[y];
        const Bytes& b = y ? rows[y - 1] : zero;
        // In the cycling shifts 0 to 4, row 0 gets filter number shift, so each filter is tried
        // once without a row above. There Paeth follows only Average; shifts 5 and 6 add Paeth
        // after Paeth, and 5 also Paeth after Up.
        int f = shift == 5 ? (y == 4 ? 2 : 4) : shift == 6 ? 4 : (int)((y + (std::size_t)shift) % 5);
        raw.push_back((std::uint8_t)f);
        for (std::size_t i = 0; i < x.size(); ++i) {
            // The left neighbour is the same byte of the previous pixel, bpp bytes back, and
            // counts as 0 within the first pixel. Neighbours come from the unfiltered rows,
            // because that is what a decoder has rebuilt by then.
            int a = i >= (std::size_t)bpp ? x[i - bpp] : 0;
            int c = i >= (std::size_t)bpp ? b[i - bpp] : 0;
            int pred = 0;
            if (f == 1) pred = a;
            if (f == 2) pred = b[i];
            // The sum is taken in int, as the format demands: 200 and 100 average to 150, while a
            // sum wrapped to a byte would give 22.
            if (f == 3) pred = (a + b[i]) / 2;
            if (f == 4) {
                // Paeth takes the neighbour nearest to a + b - c, with ties going to a, then b.
                // For a = 10, b = 20, c = 12 the estimate is 18, the distances are 8, 2 and 6, and
                // b is chosen.
                int p = a + b[i] - c, pa = std::abs(p - a), pb = std::abs(p - b[i]), pc = std::abs(p - c);
                pred = pa <= pb && pa <= pc ? a : pb <= pc ? b[i] : c;
            }
            // The difference wraps modulo 256: 5 - 10 is stored as 251, and adding 10 back gives 5
            // again.
            raw.push_back((std::uint8_t)(x[i] - pred));
        }
    }
    return raw;
}

// Samples are 8 bits wide, so bpp must equal the channel count of the colour type; png_file
// derives the height from it. The chunks in before are written in order between IHDR and IDAT, so
// PLTE has to precede tRNS.
struct Layout {
    const char* name;
    int type, bpp;
    std::vector<Bytes> before;  // PLTE, tRNS
    std::uint8_t mask = 0xff;   // sample values (palette indices past the palette included)
};

// zlib data with the given window (9 to 15 bits).
Bytes deflate_window(const Bytes& raw, int window_bits) {
    // Zeroing leaves the allocator fields null, which makes zlib use its own; deflateInit2 reads
    // them.
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
    // deflateBound is asked after initialisation, so it accounts for the chosen settings and a
    // single Z_FINISH call has enough room.
    Bytes out(deflateBound(&zs, (uLong)raw.size()));
    zs.next_in = const_cast<Bytef*>(raw.data());
    zs.avail_in = (uInt)raw.size();
    zs.next_out = out.data();
    zs.avail_out = (uInt)out.size();
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// The IDAT data split into chunks of `split` bytes (0: one chunk); the height
// is the stream's unless given.
Bytes png_file(std::uint32_t w, const Layout& L, const Bytes& raw, std::size_t split = 0, std::uint32_t h = 0,
               int window_bits = 15) {
    Bytes b{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // Each row takes one filter byte plus w * bpp bytes. A caller whose stream is cut short must
    // pass h: 3629 bytes in rows of 121 would give 29 rows rather than 30.
    if (h == 0) h = (std::uint32_t)(raw.size() / (1 + w * (std::size_t)L.bpp));
    append(b, png_chunk("IHDR", ihdr(w, h, 8, L.type)));
    for (auto& c : L.before) append(b, c);
    Bytes z = window_bits == 15 ? zlib_compress(raw) : deflate_window(raw, window_bits);
    // A step of zero would keep the loop below from ending; the full size gives one chunk.
    if (split == 0) split = z.size();
    for (std::size_t at = 0; at < z.size(); at += split)
        append(b, png_chunk("IDAT", Bytes(z.begin() + (std::ptrdiff_t)at,
                                          z.begin() + (std::ptrdiff_t)std::min(z.size(), at + split))));
    append(b, png_chunk("IEND", {}));
    return b;
}

std::vector<Layout> layouts() {
    Bytes plte;
    // The blue value wraps at 256, so entry 40 gets 280 - 256 = 24. With 200 entries, unmasked
    // noise also yields indices 200 to 255, which lie past the palette.
    for (int i = 0; i < 200; ++i) append(plte, Bytes{(std::uint8_t)i, (std::uint8_t)(255 - i), (std::uint8_t)(i * 7)});
    Bytes trns_pal;
    // Only the first 50 entries get an alpha, from 0 to 245; PNG treats the remaining ones as
    // opaque.
    for (int i = 0; i < 50; ++i) trns_pal.push_back((std::uint8_t)(i * 5));
    // The two colour-key layouts narrow their samples so that noise really hits the key: with mask
    // 0x0f about one grey pixel in 16 equals 7, and with mask 0x03 about one RGB pixel in 64
    // equals 3, 1, 2.
    return {
        {"grey", 0, 1, {}},
        {"grey_trns", 0, 1, {png_chunk("tRNS", Bytes{0, 7})}, 0x0f},
        {"grey_alpha", 4, 2, {}},
        {"rgb", 2, 3, {}},
        {"rgb_trns", 2, 3, {png_chunk("tRNS", Bytes{0, 3, 0, 1, 0, 2})}, 0x03},
        {"rgb_suggested_palette", 2, 3, {png_chunk("PLTE", Bytes(plte.begin(), plte.begin() + 30))}},
        {"rgba", 6, 4, {}},
        {"palette", 3, 1, {png_chunk("PLTE", plte)}},
        {"palette_trns", 3, 1, {png_chunk("PLTE", plte), png_chunk("tRNS", trns_pal)}},
        {"palette_ancillary_between", 3, 1, {png_chunk("PLTE", plte), png_chunk("gAMA", Bytes{0, 0, 0xb1, 0x8f})}},
    };
}

raster::Image<std::uint8_t> via_libpng(const Bytes& f, std::uint32_t w, std::uint32_t h) {
    Source src{f.data(), f.size(), nullptr};
    raster::Image<std::uint8_t> out;
    detail::png_pixels_libpng(src, w, h, out);
    return out;
}

// Width 1 has no left neighbour at all, and 301 gives long rows whose byte count is no multiple of
// 16 in any layout. Eleven rows let each filter of the cycle occur at least twice.
TEST(PngDirect, SamePixelsAsLibpng) {
    for (const Layout& L : layouts()) {
        for (std::uint32_t w : {1u, 2u, 3u, 7u, 301u}) {
            for (int shift = 0; shift < 7; ++shift) {
                SCOPED_TRACE(std::string(L.name) + " w " + std::to_string(w) + " shift " + std::to_string(shift));
                const std::uint32_t h = 11;
                std::vector<Bytes> rows;
                // The seed differs for each pair of width and shift, since shift stays below 31.
                Bytes n = noise((std::size_t)w * h * L.bpp, w * 31 + (std::uint32_t)shift);
                for (std::uint32_t y = 0; y < h; ++y) {
                    Bytes r(n.begin() + (std::ptrdiff_t)(y * w * L.bpp), n.begin() + (std::ptrdiff_t)((y + 1) * w * L.bpp));
                    for (auto& v : r) v &= L.mask;
                    rows.push_back(r);
                }
                Bytes raw = filter_rows(rows, L.bpp, shift);
                // Chunks of 5 bytes make the compressed stream run across many IDAT boundaries.
                for (std::size_t split : {(std::size_t)0, (std::size_t)5}) {
                    Bytes f = png_file(w, L, raw, split);
                    Source src{f.data(), f.size(), nullptr};
                    raster::Image<std::uint8_t> direct;
                    // The direct reader must accept the file itself; a refusal would leave nothing
                    // to compare.
                    ASSERT_TRUE(detail::png_pixels_direct(src, w, h, direct));
                    raster::Image<std::uint8_t> want = via_libpng(f, w, h);
                    EXPECT_TRUE(direct == want);
                    DecodedPicture pic = decode_bytes(f);
                    EXPECT_TRUE(pic.rgba == want);
                }
            }
        }
    }
}

// Turns an error into its kind and message so that two decoders can be compared. Two empty strings
// mean nothing was thrown; exceptions other than core::Error pass through.
std::pair<std::string, std::string> raised(const std::function<void()>& f) {
    try {
        f();
    } catch (const core::Error& e) {
        return {e.kind(), e.what()};
    }
    return {"", ""};
}

// Damage done to a good file; each is left to libpng, with its verdict.
TEST(PngDirect, DoubtfulFilesGoToLibpng) {
    const std::uint32_t w = 40, h = 30;
    Layout rgb{"rgb", 2, 3, {}};
    std::vector<Bytes> rows;
    Bytes n = noise((std::size_t)w * h * 3, 5);
    for (std::uint32_t y = 0; y < h; ++y)
        rows.emplace_back(n.begin() + (std::ptrdiff_t)(y * w * 3), n.begin() + (std::ptrdiff_t)((y + 1) * w * 3));
    const Bytes raw = filter_rows(rows, 3, 0);
    const Bytes good = png_file(w, rgb, raw);
    // The signature takes 8 bytes and IHDR 25: length 4, type 4, data 13, CRC 4. This holds only
    // because the rgb layout puts no chunk before IDAT.
    const std::size_t idat = 8 + 25;  // the IDAT chunk's start
    // Recomputes the CRC over the chunk's type and data and stores it high byte first. Without
    // this, damage inside the stream would already be caught by the chunk CRC, and the later
    // checks would not be reached.
    auto with_crc = [](Bytes f, std::size_t chunk) {
        std::uint32_t len = (std::uint32_t)f[chunk] << 24 | f[chunk + 1] << 16 | f[chunk + 2] << 8 | f[chunk + 3];
        std::uint32_t c = (std::uint32_t)crc32(0, f.data() + chunk + 4, len + 4);
        for (int k = 0; k < 4; ++k) f[chunk + 8 + len + (std::size_t)k] = (std::uint8_t)(c >> (24 - 8 * k));
        return f;
    };
    struct Damage {
        const char* name;
        std::function<Bytes()> make;
        bool direct = false;  // still one the reader takes, as libpng does
    };
    // IEND is 12 bytes long, so the byte just before it is the last of the IDAT CRC. The filter
    // byte 9 goes to the start of row 4, at 121 * 4. A 9-bit window spans 512 bytes, less than the
    // 3630 of the stream.
    std::vector<Damage> damages = {
        {"bad_idat_crc", [&] { Bytes f = good; f[good.size() - 12 - 1] ^= 1; return f; }},
        {"corrupt_stream", [&] { Bytes f = good; f[idat + 8 + 2] ^= 0xff; return with_crc(f, idat); }},
        {"bad_adler", [&] { Bytes f = good;
                             std::size_t zlen = (std::size_t)f[idat] << 24 | f[idat + 1] << 16 | f[idat + 2] << 8 | f[idat + 3];
                             // The stream's last byte belongs to its Adler-32 checksum, so the
                             // compressed pixels stay intact and only the checksum disagrees.
                             f[idat + 8 + zlen - 1] ^= 1; return with_crc(f, idat); }},
        {"bad_filter_byte", [&] { Bytes r = raw; r[(w * 3 + 1) * 4] = 9; return png_file(w, rgb, r); }},
        {"short_stream", [&] { return png_file(w, rgb, Bytes(raw.begin(), raw.end() - 1), 0, h); }},
        {"long_stream", [&] { Bytes r = raw; r.push_back(0); return png_file(w, rgb, r, 0, h); }},
        {"truncated", [&] { return Bytes(good.begin(), good.begin() + (std::ptrdiff_t)(good.size() * 0.7)); }},
        {"small_window", [&] { return png_file(w, rgb, raw, 0, h, 9); }},
        {"no_iend", [&] { return Bytes(good.begin(), good.end() - 12); }, true},
        {"bad_ancillary_crc", [&] { Layout L = rgb; Bytes c = png_chunk("gAMA", Bytes{0, 0, 0xb1, 0x8f}); c[9] ^= 1;
                                     L.before = {c}; return png_file(w, L, raw); }},
        {"trns_with_alpha", [&] { Layout L{"rgba", 6, 4, {png_chunk("tRNS", Bytes{0, 1, 0, 2, 0, 3})}};
                                  // PNG does not allow tRNS with colour type 6, which has its own
                                  // alpha, so this case needs four-byte rows of its own.
                                  std::vector<Bytes> r4;
                                  for (std::uint32_t y = 0; y < h; ++y) r4.push_back(Bytes(w * 4, (std::uint8_t)y));
                                  return png_file(w, L, filter_rows(r4, 4, 0)); }},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        Bytes f = d.make();
        Source src{f.data(), f.size(), nullptr};
        raster::Image<std::uint8_t> direct;
        EXPECT_EQ(detail::png_pixels_direct(src, w, h, direct), d.direct);
        auto want = raised([&] { via_libpng(f, w, h); });
        auto got = raised([&] { decode_bytes(f); });
        // Kind and message must both match. libpng may also accept a file, in which case both
        // pairs are empty and the pixels are compared below.
        EXPECT_EQ(got, want);
        if (want.first.empty()) {
            EXPECT_TRUE(decode_bytes(f).rgba == via_libpng(f, w, h));
        }
    }
}

}  // namespace
}  // namespace velkin::imageio::testing
