// TIFF through libtiff, first directory only. The samples are read raw, strip
// by strip or tile by tile (libtiff undoes the compression, predictor, fill
// order and byte order), and converted here: TIFFReadRGBAImage would
// premultiply, round 16-bit samples and apply the orientation.
//
// Supported: grey (MinIsBlack / MinIsWhite; 1, 2, 4, 8 bits, 16-bit with or
// without alpha, 16/32-bit signed or unsigned grey), RGB (8/16 bits, with
// associated or unassociated alpha), palette (1..16 bits, 16-bit colour map),
// CMYK (8/16 bits), YCbCr (JPEG-compressed, decoded to RGB by libtiff's JPEG
// codec; otherwise 8-bit sampling blocks), contiguous or separate planes.
#include <cmath>
#include <cstring>
#include <vector>

#include "core/errors.h"
#include "imageio/formats.h"
#include "imageio/tiff_support.h"

namespace velkin::imageio::detail {

namespace {

// ---- reading from memory --------------------------------------------------

struct TiffMemory {
    // Borrowed from the Source, not owned: the bytes must stay alive as long as the TIFF handle
    // that reads through this struct.
    const std::uint8_t* data;
    // `pos` may lie beyond `size` after a seek; mem_read answers that with 0 bytes.
    std::uint64_t size, pos;
};

// Gives what is left when less than `n` remains: with size 100 and pos 96, a request for 8 copies
// 4 and leaves pos at 100. libtiff sees the short count and treats it as a failed read.
tmsize_t mem_read(thandle_t h, void* buf, tmsize_t n) {
    auto* m = (TiffMemory*)h;
    // The position test has to come before the subtraction below, which would wrap to a huge count
    // if pos were past size.
    if (n <= 0 || m->pos >= m->size) return 0;
    std::uint64_t k = std::min<std::uint64_t>((std::uint64_t)n, m->size - m->pos);
    std::memcpy(buf, m->data + m->pos, (std::size_t)k);
    m->pos += k;
    return (tmsize_t)k;
}

// The handle is opened with "r"; the callback exists because libtiff wants a full set, and reports
// nothing written.
tmsize_t mem_write(thandle_t, void*, tmsize_t) { return 0; }

// Moves the position without holding it to the size, as a file would: a seek past the end succeeds
// and the next read comes back empty.
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
    auto* m = (TiffMemory*)h;
    std::uint64_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->size : 0;
    // Unsigned wrap-around does the subtraction: SEEK_END with size 100 and an offset of -8 (2^64
    // - 8) gives 92. A sum that ends up below zero shows as a set top bit and is refused with pos
    // unchanged.
    std::uint64_t target = base + off;  // a negative offset arrives wrapped
    if ((std::int64_t)target < 0) return (toff_t)-1;
    m->pos = target;
    return target;
}

// Nothing to release: the TiffMemory is a local of decode_tiff and the bytes belong to the source.
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return ((TiffMemory*)h)->size; }

// Offers the whole buffer as if it were a mapped file, so libtiff can take data straight from it
// instead of through mem_read. The const is cast away because the callback's signature wants a
// plain void pointer.
int mem_map(thandle_t h, void** base, toff_t* size) {
    auto* m = (TiffMemory*)h;
    *base = const_cast<std::uint8_t*>(m->data);
    *size = m->size;
    return 1;
}

// mem_map made no real mapping, so there is none to undo.
void mem_unmap(thandle_t, void*, toff_t) {}

// ---- layout ---------------------------------------------------------------

enum Model { GREY, RGB, PALETTE, CMYK, YCBCR };

// Filled in two steps: read_fields stores what the header says, then choose_model picks the model,
// narrows `colour` and drops an alpha the model does not use. Reader and RowConverter rely on the
// second step having run.
struct Layout {
    std::uint32_t width = 0, height = 0;
    std::uint16_t bps = 1, spp = 1, photometric = 0, planar = PLANARCONFIG_CONTIG;
    std::uint16_t sampleformat = SAMPLEFORMAT_UINT, compression = COMPRESSION_NONE;
    Model model = GREY;
    // After read_fields this is spp minus the extra samples; choose_model cuts it to the number
    // converted (1, 3 or 4).
    int colour = 1;        // colour samples used
    // -1 means no alpha, and the output is then written opaque.
    int alpha = -1;        // sample index of the alpha channel
    bool assoc = false;    // premultiplied alpha
    bool min_is_white = false;
    bool is_signed = false;
    // Red, green and blue maps of 2^bps entries each. The arrays belong to libtiff and last as
    // long as the open handle.
    const std::uint16_t* cmap[3] = {nullptr, nullptr, nullptr};
    std::uint16_t sub_h = 1, sub_v = 1;  // YCbCr sampling
};

std::string describe(const Layout& L) {
    return "TIFF layout (photometric " + std::to_string(L.photometric) + ", " + std::to_string(L.bps) +
           " bits, " + std::to_string(L.spp) + " samples, sample format " + std::to_string(L.sampleformat) + ")";
}

// The header fields; the alpha sample from the extra samples.
void read_fields(TIFF* tif, const Source& src, Layout& L) {
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &L.width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &L.height))
        raise_unidentified(src);
    check_nonempty(src, L.width, L.height);
    // The defaulted getters fill in the standard's value for an absent tag. Size and photometric
    // have no default, so they go through TIFFGetField and their absence refuses the file.
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &L.bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &L.spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &L.planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &L.sampleformat);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &L.compression);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &L.photometric)) raise_unidentified(src);
    std::uint16_t extras = 0;
    const std::uint16_t* types = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extras, &types);
    // More extras than samples would make the colour count negative. Equal counts pass here and
    // are refused by choose_model, which wants at least one colour sample.
    if (L.spp == 0 || extras > L.spp) raise_unidentified(src);
    int colour_samples = L.spp - extras;
    // Extra samples follow the colour samples. With spp 5 and two extras, the second marked as
    // alpha, colour_samples is 3 and alpha becomes sample 4. The first extra marked as alpha wins;
    // extras of other types are passed over.
    for (int i = 0; types && i < extras; ++i) {
        if (types[i] == EXTRASAMPLE_ASSOCALPHA || types[i] == EXTRASAMPLE_UNASSALPHA) {
            L.alpha = colour_samples + i;
            L.assoc = types[i] == EXTRASAMPLE_ASSOCALPHA;
            break;
        }
    }
    L.colour = colour_samples;
}

// Decides the model and refuses what is not supported.
void choose_model(TIFF* tif, const Source& src, Layout& L) {
    // The file's own colour count, kept because the cases below overwrite L.colour with the number
    // they convert.
    int c = L.colour;
    auto need = [&](bool ok) {
        if (!ok) raise_unsupported(describe(L));
    };
    // RowConverter::planes has 16 entries indexed by sample number, so a larger spp must not get
    // through.
    need(L.spp <= 16 && L.colour >= 1);
    need(L.planar == PLANARCONFIG_CONTIG || L.planar == PLANARCONFIG_SEPARATE);
    need(L.sampleformat == SAMPLEFORMAT_UINT || L.sampleformat == SAMPLEFORMAT_INT);
    L.is_signed = L.sampleformat == SAMPLEFORMAT_INT;
    const int b = L.bps;
    switch (L.photometric) {
        case PHOTOMETRIC_MINISWHITE:
        case PHOTOMETRIC_MINISBLACK:
            L.model = GREY;
            // Only sample 0 is converted; further colour samples are skipped, though they still
            // count in spp and so in the pixel step.
            L.colour = 1;
            L.min_is_white = L.photometric == PHOTOMETRIC_MINISWHITE;
            if (L.alpha >= 0) {
                // 32 bits are left out here because grey with alpha goes through to8 and
                // unpremultiply, which work on at most 16 bits.
                need(b == 1 || b == 2 || b == 4 || b == 8 || b == 16);
            } else {
                need(b == 1 || b == 2 || b == 4 || b == 8 || b == 16 || b == 32);
            }
            // Signed samples are handled in deep_grey alone, which serves 16 and 32 bits without
            // alpha and inverts only unsigned values.
            need(!L.is_signed || (L.alpha < 0 && (b == 16 || b == 32) && !L.min_is_white));
            break;
        case PHOTOMETRIC_RGB:
            L.model = RGB;
            need(c >= 3 && (b == 8 || b == 16) && !L.is_signed);
            L.colour = 3;
            break;
        case PHOTOMETRIC_PALETTE: {
            L.model = PALETTE;
            need(b == 1 || b == 2 || b == 4 || b == 8 || b == 16);
            need(!L.is_signed);
            L.colour = 1;
            // Dropped so that the output is opaque, in step with has_alpha in decode_tiff.
            L.alpha = -1;
            std::uint16_t *r = nullptr, *g = nullptr, *bl = nullptr;
            if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &bl) || !r || !g || !bl) raise_unidentified(src);
            L.cmap[0] = r;
            L.cmap[1] = g;
            L.cmap[2] = bl;
            break;
        }
        case PHOTOMETRIC_SEPARATED: {
            std::uint16_t inkset = INKSET_CMYK;
            TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkset);
            L.model = CMYK;
            need(inkset == INKSET_CMYK && c >= 4 && (b == 8 || b == 16) && !L.is_signed);
            L.colour = 4;
            L.alpha = -1;
            break;
        }
        case PHOTOMETRIC_YCBCR:
            need(b == 8 && !L.is_signed);
            L.alpha = -1;
            if (L.compression == COMPRESSION_JPEG) {
                // libtiff's JPEG codec converts to RGB (and upsamples).
                if (!TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB)) raise_unsupported(describe(L));
                // The photometric tag still says YCbCr, but from here on the samples are treated
                // as the RGB the codec delivers. The colour mode has to be set before read_samples
                // asks for the scanline size, since it changes that size to full-resolution RGB
                // rows.
                L.model = RGB;
                need(c >= 3);
                L.colour = 3;
            } else {
                L.model = YCBCR;
                // read_ycbcr takes each block as luma samples plus exactly one Cb and one Cr,
                // which an extra sample or separate planes would break.
                need(c == 3 && L.spp == 3 && L.planar == PLANARCONFIG_CONTIG);
                TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &L.sub_h, &L.sub_v);
                // Also keeps zero out, by which read_ycbcr would divide.
                need((L.sub_h == 1 || L.sub_h == 2 || L.sub_h == 4) && (L.sub_v == 1 || L.sub_v == 2 || L.sub_v == 4));
                L.colour = 3;
            }
            break;
        default: raise_unsupported(describe(L));
    }
}

// ---- samples --------------------------------------------------------------

inline std::uint32_t fetch(const std::uint8_t* row, std::uint64_t i, int bps) {
    // Rows are bytes at any alignment, hence the memcpy for 16 and 32 bits; the values are already
    // in native byte order.
    switch (bps) {
        case 8: return row[i];
        case 16: {
            std::uint16_t v;
            std::memcpy(&v, row + 2 * i, 2);
            return v;
        }
        case 32: {
            std::uint32_t v;
            std::memcpy(&v, row + 4 * i, 4);
            return v;
        }
        default: {
            // Low depths are packed from the high bit down. For 4 bits and i = 3, bit is 12, so
            // byte 1 is shifted by 0 and gives its low nibble; i = 2 shifts by 4 and gives the
            // high one. This needs a depth that divides 8, so that no sample crosses a byte.
            std::uint64_t bit = i * (std::uint64_t)bps;
            int shift = 8 - bps - (int)(bit & 7);
            return (std::uint32_t)(row[bit >> 3] >> shift) & ((1u << bps) - 1);
        }
    }
}

// A sample of 1..16 bits to 8 bits: low depths spread over 0..255, 16 bits
// give the upper byte.
inline std::uint8_t to8(std::uint32_t v, int bps) {
    if (bps == 8) return (std::uint8_t)v;
    if (bps == 16) return (std::uint8_t)(v >> 8);
    // The largest value always reaches 255: 2 of 3 at 2 bits gives 170, 7 of 15 at 4 bits gives
    // 119.
    return (std::uint8_t)(v * 255 / ((1u << bps) - 1));
}

// Single-channel deep grey: v / 256 truncated toward zero, clamped to 0..255.
inline std::uint8_t deep_grey(std::uint32_t raw, const Layout& L) {
    std::int64_t v;
    if (L.is_signed) {
        // The narrowing cast brings the sign back, as fetch returns the bits unsigned: 0xff00 at
        // 16 bits becomes -256, then -1 after the division, and is clamped to 0.
        v = L.bps == 16 ? (std::int64_t)(std::int16_t)raw : (std::int64_t)(std::int32_t)raw;
    } else {
        v = raw;
        if (L.min_is_white) v = (L.bps == 16 ? 0xffffll : 0xffffffffll) - v;
    }
    // 32-bit samples are divided by 256 too, not scaled over their range, so unsigned values from
    // 65280 up all come out as 255.
    std::int64_t q = v / 256;
    return (std::uint8_t)std::clamp<std::int64_t>(q, 0, 255);
}

// Straight colour from a premultiplied one: c * max / a, cut at max.
inline std::uint32_t unpremultiply(std::uint32_t c, std::uint32_t a, std::uint32_t max) {
    // Zero alpha would divide by zero and full alpha changes nothing, so both return the colour as
    // stored. Otherwise, with max 255 and alpha 128, 64 becomes 127, and 200 would become 398 and
    // is cut to 255.
    if (a == 0 || a >= max) return c;
    return (std::uint32_t)std::min<std::uint64_t>(max, (std::uint64_t)c * max / a);
}

// Converts one row: sample s of pixel x is row_of(s)[index].
struct RowConverter {
    // A reference: the Layout must outlive the converter.
    const Layout& L;
    const std::uint8_t* planes[16] = {};  // row start of each sample's plane (contiguous: all the same)

    // Separate planes hold one sample a pixel, so x is the index. Contiguous rows are read through
    // planes[0] alone, at x * spp + s.
    std::uint32_t sample(int s, std::uint32_t x) const {
        if (L.planar == PLANARCONFIG_SEPARATE) return fetch(planes[s], x, L.bps);
        return fetch(planes[0], (std::uint64_t)x * L.spp + (std::uint64_t)s, L.bps);
    }

    // Writes width * 4 bytes to `out`. Inversion and unpremultiplying are done at the file's own
    // depth and to8 comes last, so low bits are not lost before the division.
    void convert(std::uint8_t* out) const {
        const int b = L.bps;
        // Capped at 16 bits because a shift by 32 is undefined; 32-bit samples go to deep_grey,
        // which does not use it.
        const std::uint32_t max = b >= 16 ? 0xffffu : (1u << b) - 1;
        for (std::uint32_t x = 0; x < L.width; ++x, out += 4) {
            std::uint32_t a = L.alpha >= 0 ? sample(L.alpha, x) : max;
            switch (L.model) {
                case GREY: {
                    std::uint32_t v = sample(0, x);
                    // The break leaves the switch, not the loop, so the alpha byte below is still
                    // written.
                    if (L.alpha < 0 && b >= 16) {
                        out[0] = out[1] = out[2] = deep_grey(v, L);
                        break;
                    }
                    // Inverted before the alpha is divided out: a 4-bit 3 becomes 12, which to8
                    // turns into 204.
                    if (L.min_is_white) v = max - v;
                    if (L.assoc) v = unpremultiply(v, a, max);
                    out[0] = out[1] = out[2] = to8(v, b);
                    break;
                }
                case RGB:
                    for (int k = 0; k < 3; ++k) {
                        std::uint32_t v = sample(k, x);
                        if (L.assoc) v = unpremultiply(v, a, max);
                        out[k] = to8(v, b);
                    }
                    break;
                case PALETTE: {
                    std::uint32_t i = sample(0, x);  // below 2^bps, the colour map's length
                    for (int k = 0; k < 3; ++k) out[k] = (std::uint8_t)(L.cmap[k][i] >> 8);
                    break;
                }
                case CMYK:
                    cmyk_to_rgb(to8(sample(0, x), b), to8(sample(1, x), b), to8(sample(2, x), b),
                                to8(sample(3, x), b), out);
                    break;
                case YCBCR: break;  // not row-wise
            }
            out[3] = L.alpha >= 0 ? to8(a, b) : 255;
        }
    }
};

// YCbCr to RGB as the TIFF standard defines it, with the file's luma
// coefficients and reference black and white.
struct YCbCrToRgb {
    double lr = 0.299, lg = 0.587, lb = 0.114;
    double ref[6] = {0, 255, 128, 255, 128, 255};

    explicit YCbCrToRgb(TIFF* tif) {
        float* luma = nullptr;
        float* rbw = nullptr;
        // The green coefficient is a divisor in convert, so zero is refused; a refused set leaves
        // the defaults above in place.
        if (TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRCOEFFICIENTS, &luma) && luma &&
            std::isfinite(luma[0]) && std::isfinite(luma[1]) && std::isfinite(luma[2]) && luma[1] != 0) {
            lr = luma[0];
            lg = luma[1];
            lb = luma[2];
        }
        if (TIFFGetFieldDefaulted(tif, TIFFTAG_REFERENCEBLACKWHITE, &rbw) && rbw) {
            // The six values are taken together or not at all. Each black must differ from its
            // white, because convert divides by the difference.
            bool ok = true;
            for (int i = 0; i < 6; ++i) ok = ok && std::isfinite(rbw[i]);
            for (int i = 0; i < 3; ++i) ok = ok && rbw[2 * i + 1] != rbw[2 * i];
            if (ok)
                for (int i = 0; i < 6; ++i) ref[i] = rbw[i];
        }
    }

    static std::uint8_t clamp8(double v) {
        if (!(v > 0)) return 0;  // also NaN
        if (v >= 255) return 255;
        // Rounds by the current rounding mode, by default halves to even: 126.5 gives 126.
        return (std::uint8_t)std::nearbyint(v);
    }

    // With the default coefficients and reference, (76, 85, 255) gives Cb -43 and Cr 127, so R is
    // 254.05, B -0.2 and G 0.1, stored as (254, 0, 0).
    void convert(int y, int cb, int cr, std::uint8_t* out) const {
        double Y = (y - ref[0]) * 255.0 / (ref[1] - ref[0]);
        double Cb = (cb - ref[2]) * 127.0 / (ref[3] - ref[2]);
        double Cr = (cr - ref[4]) * 127.0 / (ref[5] - ref[4]);
        double R = Cr * (2 - 2 * lr) + Y;
        double B = Cb * (2 - 2 * lb) + Y;
        // Solves Y = lr R + lg G + lb B for G, so it needs R and B before they are rounded and
        // clamped.
        double G = (Y - lb * B - lr * R) / lg;
        out[0] = clamp8(R);
        out[1] = clamp8(G);
        out[2] = clamp8(B);
        out[3] = 255;
    }
};

// ---- the pixel pass -------------------------------------------------------

class Reader {
public:
    Reader(TIFF* tif, const Layout& L, const TiffLog& log, const Source& src)
        : tif_(tif), L_(L), log_(log), src_(src) {}

    void read(raster::Image<std::uint8_t>& img) {
        // JPEG-compressed YCbCr has the model RGB by now and takes the sample path.
        if (L_.model == YCBCR) {
            read_ycbcr(img);
        } else {
            read_samples(img);
        }
    }

private:
    // A strip or tile that libtiff could not deliver in full.
    [[noreturn]] void fail(std::uint32_t strile) const {
        // Tells a cut-off file from a damaged one. Recorded JPEG damage counts as truncation, as
        // does a strip or tile whose declared bytes run past the source; anything else is reported
        // as broken, with libtiff's message if there is one.
        if (log_.jpeg_damage) raise_truncated();
        int err = 0;
        std::uint64_t off = TIFFGetStrileOffsetWithErr(tif_, strile, &err);
        std::uint64_t count = TIFFGetStrileByteCountWithErr(tif_, strile, &err);
        // The offset is tested first so that the subtraction cannot wrap. With 1000 bytes, offset
        // 900 and count 200, only 100 are left and the file is truncated.
        if (!err && (off >= src_.size || count > src_.size - off)) raise_truncated();
        raise_broken(log_.error[0] ? log_.error : "TIFF strip or tile could not be decoded");
    }

    // A read can return its full byte count although the log has noted JPEG damage, so read_strile
    // asks here after a successful read too.
    void check_damage(std::uint32_t strile) const {
        if (log_.jpeg_damage) fail(strile);
    }

    // Reads strip or tile `index` into buf, requiring at least `need` bytes.
    void read_strile(std::uint32_t index, std::uint8_t* buf, std::uint64_t cap, std::uint64_t need, bool tiled) {
        if (index >= (tiled ? TIFFNumberOfTiles(tif_) : TIFFNumberOfStrips(tif_))) raise_broken("missing TIFF strip");
        // A tile is asked for whole, so buf must hold `cap` bytes; a strip is asked for exactly
        // `need`, which lets the short last strip pass.
        tmsize_t got = tiled ? TIFFReadEncodedTile(tif_, index, buf, (tmsize_t)cap)
                             : TIFFReadEncodedStrip(tif_, index, buf, (tmsize_t)need);
        // The sign is tested before the cast, which would turn -1 into a huge count that passes.
        if (got < 0 || (std::uint64_t)got < need) fail(index);
        check_damage(index);
    }

    void read_samples(raster::Image<std::uint8_t>& img) {
        const bool separate = L_.planar == PLANARCONFIG_SEPARATE;
        const std::uint64_t plane_bits = (std::uint64_t)L_.bps * (separate ? 1 : L_.spp);
        // Rows are padded to whole bytes: 10 pixels of 1 bit take 2. The offsets below are built
        // on this figure, so libtiff's own scanline size must agree with it.
        const std::uint64_t row_bytes = ((std::uint64_t)L_.width * plane_bits + 7) / 8;
        if (TIFFScanlineSize64(tif_) != row_bytes) raise_broken("unexpected TIFF scanline size");

        // The planes this picture's samples live in.
        std::vector<int> wanted;
        // With separate planes just the ones that are converted get read; other extra samples are
        // not decoded.
        if (separate) {
            for (int s = 0; s < L_.colour; ++s) wanted.push_back(s);
            if (L_.alpha >= 0) wanted.push_back(L_.alpha);
        } else {
            wanted.push_back(0);
        }

        const bool tiled = TIFFIsTiled(tif_);
        std::uint32_t tw = 0, th = 0, band_h;
        std::uint64_t tile_size = 0, tile_row = 0;
        if (tiled) {
            TIFFGetField(tif_, TIFFTAG_TILEWIDTH, &tw);
            TIFFGetField(tif_, TIFFTAG_TILELENGTH, &th);
            tile_size = TIFFTileSize64(tif_);
            tile_row = TIFFTileRowSize64(tif_);
            // Tile rows must be whole bytes so that each tile starts on a byte boundary in the
            // band, and the tile must hold all its rows so that the copies below stay inside it.
            if (tw == 0 || th == 0 || tile_size == 0 || (tw * plane_bits) % 8 != 0 ||
                tile_row != (tw * plane_bits) / 8 || tile_size < tile_row * th)
                raise_broken("bad TIFF tile size");
            // A tile taller than the picture does not enlarge the band; otherwise a band is
            // exactly one row of tiles.
            band_h = std::min(th, L_.height);
        } else {
            std::uint32_t rps = L_.height;
            TIFFGetFieldDefaulted(tif_, TIFFTAG_ROWSPERSTRIP, &rps);
            // Zero would keep the loop below from advancing; zero or a value above the height
            // means one strip for the whole picture.
            band_h = rps == 0 ? L_.height : std::min(rps, L_.height);
        }

        // Indexed by sample number, so entries for planes that are not wanted stay empty.
        std::vector<std::vector<std::uint8_t>> band(L_.spp);
        for (int s : wanted) band[s].resize((std::size_t)(band_h * row_bytes));
        std::vector<std::uint8_t> tile(tiled ? (std::size_t)tile_size : 0);

        RowConverter conv{L_};
        for (std::uint32_t y0 = 0; y0 < L_.height; y0 += band_h) {
            std::uint32_t rows = std::min(band_h, L_.height - y0);
            for (int s : wanted) {
                std::uint16_t plane = separate ? (std::uint16_t)s : 0;
                std::uint8_t* dst = band[s].data();
                if (!tiled) {
                    // Strip rows have the same layout as band rows, so they are decoded straight
                    // into the band.
                    read_strile(TIFFComputeStrip(tif_, y0, plane), dst, rows * row_bytes, rows * row_bytes, false);
                    continue;
                }
                for (std::uint32_t x0 = 0; x0 < L_.width; x0 += tw) {
                    // Rows of a bottom tile that lie below the picture need not be delivered.
                    read_strile(TIFFComputeTile(tif_, x0, y0, 0, plane), tile.data(), tile_size, tile_row * rows, true);
                    std::uint64_t at = (std::uint64_t)x0 * plane_bits / 8;
                    // Cuts the padding of the rightmost tile. For 100 pixels of 24 bits in tiles
                    // 64 wide, the second tile starts at byte 192 and gives 108 of its 192 bytes a
                    // row.
                    std::uint64_t len = std::min(tile_row, row_bytes - at);
                    for (std::uint32_t r = 0; r < rows; ++r)
                        std::memcpy(dst + r * row_bytes + at, tile.data() + r * tile_row, (std::size_t)len);
                }
            }
            // Conversion waits until every wanted plane of the band is loaded, as one pixel may
            // draw on several.
            for (std::uint32_t r = 0; r < rows; ++r) {
                for (int s : wanted) conv.planes[s] = band[s].data() + r * row_bytes;
                conv.convert(img.row((int)(y0 + r)));
            }
        }
    }

    // Uncompressed (or old-style JPEG) YCbCr: blocks of sub_h x sub_v luma
    // samples followed by one Cb and one Cr.
    void read_ycbcr(raster::Image<std::uint8_t>& img) {
        YCbCrToRgb conv(tif_);
        // Bytes in one block: 2 x 2 sampling gives 6, with luma at 0..3, Cb at 4 and Cr at 5.
        const std::uint32_t hs = L_.sub_h, vs = L_.sub_v, block = hs * vs + 2;
        const bool tiled = TIFFIsTiled(tif_);
        std::uint32_t cw, ch;  // the pixels one strip or tile covers
        if (tiled) {
            TIFFGetField(tif_, TIFFTAG_TILEWIDTH, &cw);
            TIFFGetField(tif_, TIFFTAG_TILELENGTH, &ch);
            if (cw == 0 || ch == 0) raise_broken("bad TIFF tile size");
        } else {
            std::uint32_t rps = L_.height;
            TIFFGetFieldDefaulted(tif_, TIFFTAG_ROWSPERSTRIP, &rps);
            cw = L_.width;
            ch = rps == 0 ? L_.height : std::min(rps, L_.height);
        }
        // Rounded up, as a partly covered block is stored whole: 5 pixels at hs 2 take 3 blocks.
        const std::uint64_t bcols = (cw + hs - 1) / hs;
        const std::uint64_t cap = tiled ? TIFFTileSize64(tif_) : TIFFStripSize64(tif_);
        std::vector<std::uint8_t> buf((std::size_t)cap);
        for (std::uint32_t y0 = 0; y0 < L_.height; y0 += ch) {
            std::uint32_t rows = std::min(ch, L_.height - y0);
            // A tile is stored at full height even at the bottom edge, while the last strip ends
            // with the picture. With ch 16, 5 rows left and vs 2, that is 8 block rows for a tile
            // and 3 for a strip.
            std::uint64_t brows = tiled ? (ch + vs - 1) / vs : (rows + vs - 1) / vs;
            std::uint64_t need = brows * bcols * block;
            // Every block read below lies within `need`, so this check keeps the pixel loops
            // inside buf.
            if (need > cap) raise_broken("bad TIFF strip size");
            for (std::uint32_t x0 = 0; x0 < L_.width; x0 += cw) {
                std::uint32_t index = tiled ? TIFFComputeTile(tif_, x0, y0, 0, 0) : TIFFComputeStrip(tif_, y0, 0);
                read_strile(index, buf.data(), cap, need, tiled);
                for (std::uint64_t by = 0; by < brows; ++by) {
                    for (std::uint64_t bx = 0; bx < bcols; ++bx) {
                        const std::uint8_t* p = buf.data() + (by * bcols + bx) * block;
                        for (std::uint32_t j = 0; j < vs; ++j) {
                            std::uint64_t y = y0 + by * vs + j;
                            // Luma rows that pad the last block are dropped.
                            if (y >= (std::uint64_t)y0 + rows) break;
                            for (std::uint32_t i = 0; i < hs; ++i) {
                                std::uint64_t x = x0 + bx * hs + i;
                                // The second bound matters when the tile width is no multiple of
                                // hs: the padding of the last block would otherwise spill into the
                                // next tile's pixels.
                                if (x >= L_.width || x >= (std::uint64_t)x0 + cw) break;
                                // All pixels of a block share its one Cb and Cr; chroma is
                                // repeated, not interpolated.
                                conv.convert(p[j * hs + i], p[hs * vs], p[hs * vs + 1],
                                             img.row((int)y) + x * 4);
                            }
                        }
                    }
                }
            }
        }
    }

    TIFF* tif_;
    const Layout& L_;
    const TiffLog& log_;
    const Source& src_;
};

}  // namespace

// With `pixels` null this stops after the header, before choose_model, so a layout that cannot be
// decoded may still report its size and orientation.
void decode_tiff(const Source& src, PictureHeader& hdr, raster::Image<std::uint8_t>* pixels) {
    TiffLog log;
    auto opts = tiff_options(log);
    // Declared before the handle, and so destroyed after it: the callbacks use this struct for as
    // long as the handle is open.
    TiffMemory mem{src.data, src.size, 0};
    TiffHandle tif(TIFFClientOpenExt(src.name ? src.name->c_str() : "<bytes>", "r", &mem, mem_read, mem_write,
                                     mem_seek, mem_close, mem_size, mem_map, mem_unmap, opts.get()));
    if (!tif) raise_unidentified(src);

    Layout L;
    read_fields(tif.get(), src, L);
    hdr.width = L.width;
    hdr.height = L.height;
    // Worked out before choose_model so that header-only calls have it too. It must name the same
    // photometrics for which choose_model drops the alpha.
    hdr.has_alpha = L.alpha >= 0 && L.photometric != PHOTOMETRIC_PALETTE && L.photometric != PHOTOMETRIC_SEPARATED &&
                    L.photometric != PHOTOMETRIC_YCBCR;
    std::optional<int> tag, xmp;
    std::uint16_t orientation = 0;
    // The plain getter, not the defaulted one, so that an absent tag can be told from a stored 1;
    // XMP is consulted only when the tag is absent.
    if (TIFFGetField(tif.get(), TIFFTAG_ORIENTATION, &orientation)) {
        tag = orientation;
    } else {
        std::uint32_t count = 0;
        void* data = nullptr;
        if (TIFFGetField(tif.get(), TIFFTAG_XMLPACKET, &count, &data) && data)
            xmp = xmp_orientation(std::string_view((const char*)data, count));
    }
    // The orientation is only reported here; the pixels are stored as the file has them.
    hdr.orientation = resolve_orientation(tag, xmp);
    if (!pixels) return;
    // Comes before the image is allocated, so an oversized header does not lead to a huge
    // allocation first.
    check_pixel_ceiling(L.width, L.height);
    choose_model(tif.get(), src, L);

    // Decoded into a local and moved out at the end, so a failure part way leaves the caller's
    // image as it was.
    raster::Image<std::uint8_t> img((int)L.height, (int)L.width, 4);
    Reader(tif.get(), L, log, src).read(img);
    *pixels = std::move(img);
}

}  // namespace velkin::imageio::detail
