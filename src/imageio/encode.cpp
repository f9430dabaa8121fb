// PNG, JPEG and TIFF encoders into memory, and the sRGB profile.
//
// libpng and libjpeg leave by longjmp on errors: the frames that call setjmp
// (the *_stage functions) and every callback hold nothing with a destructor;
// their output grows in malloc'd buffers released by the C++ frames.
#include "imageio/encode.h"

#include <algorithm>
#include <cstdio>  // jpeglib.h needs FILE and size_t first

#include <jpeglib.h>
#include <lcms2.h>
#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "core/errors.h"
#include "imageio/tiff_support.h"

namespace velkin::imageio {

namespace {

// The caller works out the channel test because each format accepts its own set. It runs before
// any library state exists, so throwing needs no cleanup.
void require(const raster::Image<std::uint8_t>& img, bool channels_ok, const char* what) {
    if (!channels_ok) throw core::ValueError(std::string(what) + ": unsupported channel count " + std::to_string(img.channels()));
    if (img.width() <= 0 || img.height() <= 0) throw core::ValueError(std::string(what) + ": empty picture");
}

// A malloc'd byte buffer that C callbacks can grow without throwing.
struct Buffer {
    unsigned char* data = nullptr;
    // size counts the bytes written and cap the bytes allocated; reserve changes only cap, so
    // whoever writes must advance size.
    std::size_t size = 0, cap = 0;
    ~Buffer() { std::free(data); }

    // Grows to at least twice the old capacity plus 4096, so many small writes cost few
    // reallocations: 100 bytes on an empty buffer allocate 4096, and a later request for 5000
    // allocates 12288. When realloc fails the old block stays valid and owned here, so false
    // leaves the contents intact.
    bool reserve(std::size_t n) {
        if (n <= cap) return true;
        std::size_t c = std::max<std::size_t>(n, cap * 2 + 4096);
        auto* p = (unsigned char*)std::realloc(data, c);
        if (!p) return false;
        data = p;
        cap = c;
        return true;
    }
    std::vector<std::uint8_t> take() const { return std::vector<std::uint8_t>(data, data + size); }
};

// ---- PNG --------------------------------------------------------------------

struct PngWrite {
    png_structp png = nullptr;
    png_infop info = nullptr;
    Buffer out;
    // Raised just before the jump, so that encode_png can tell a failed allocation from libpng's
    // own errors.
    bool out_of_memory = false;
    // A fixed array, since the error callback may not hold a std::string across the jump.
    char message[256] = {};
    ~PngWrite() {
        if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
    }
};

void png_write_bytes(png_structp png, png_bytep data, std::size_t n) {
    auto* w = (PngWrite*)png_get_io_ptr(png);
    // png_error does not return, so the copy below runs only when the space is there.
    if (!w->out.reserve(w->out.size + n)) {
        w->out_of_memory = true;
        png_error(png, "out of memory");
    }
    std::memcpy(w->out.data + w->out.size, data, n);
    w->out.size += n;
}

// Must be supplied although it does nothing: with a null pointer libpng would install its default
// flush, which takes the io pointer for a FILE*.
void png_flush_bytes(png_structp) {}

// libpng requires that an error handler never returns. The text is cut to 255 characters, and the
// jump lands in the setjmp of png_write_stage, which then returns 0.
void png_write_error(png_structp png, png_const_charp text) {
    auto* w = (PngWrite*)png_get_error_ptr(png);
    std::snprintf(w->message, sizeof w->message, "%s", text ? text : "");
    png_longjmp(png, 1);
}

void png_write_warning(png_structp, png_const_charp) {}

// Returns 1 when the picture is complete and 0 when an error jumped back here. Results travel
// through w, which lives in the caller's frame and so keeps its values across the jump.
int png_write_stage(PngWrite* w, const raster::Image<std::uint8_t>* img) {
    if (setjmp(png_jmpbuf(w->png))) return 0;
    // Indexed by channels - 1, so 2 channels pick grey with alpha and 4 pick RGBA; encode_png has
    // already refused counts outside 1..4.
    static const int types[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                PNG_COLOR_TYPE_RGB_ALPHA};
    png_set_write_fn(w->png, w, png_write_bytes, png_flush_bytes);
    png_set_IHDR(w->png, w->info, (png_uint_32)img->width(), (png_uint_32)img->height(), 8,
                 types[img->channels() - 1], PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(w->png, w->info);
    for (int r = 0; r < img->height(); ++r) png_write_row(w->png, img->row(r));
    png_write_end(w->png, nullptr);
    return 1;
}

// ---- JPEG -------------------------------------------------------------------

struct JpegWrite {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    std::jmp_buf jump;
    // Set only after jpeg_create_compress has returned, so the destructor does not destroy a
    // compressor that was never set up.
    bool created = false;
    unsigned char* out = nullptr;  // libjpeg's memory destination (malloc'd)
    unsigned long out_size = 0;
    char message[JMSG_LENGTH_MAX] = {};
    ~JpegWrite() {
        if (created) jpeg_destroy_compress(&cinfo);
        std::free(out);
    }
};

// Replaces libjpeg's default error_exit, which would end the process. message has JMSG_LENGTH_MAX
// bytes, the size format_message expects.
void jpeg_write_error(j_common_ptr c) {
    auto* w = (JpegWrite*)c->client_data;
    (*c->err->format_message)(c, w->message);
    std::longjmp(w->jump, 1);
}

// Drops warnings and trace messages, which the default handler would print to stderr.
void jpeg_write_message(j_common_ptr, int) {}

int jpeg_write_stage(JpegWrite* w, const raster::Image<std::uint8_t>* img, int quality, int density,
                     const std::uint8_t* icc, unsigned icc_size) {
    // The error manager must be in place before jpeg_create_compress, which already reports
    // through it. jpeg_std_error fills in every handler, so the two replacements come after it.
    w->cinfo.err = jpeg_std_error(&w->err);
    w->err.error_exit = jpeg_write_error;
    w->err.emit_message = jpeg_write_message;
    w->cinfo.client_data = w;
    if (setjmp(w->jump)) return 0;
    jpeg_create_compress(&w->cinfo);
    w->created = true;
    w->cinfo.client_data = w;
    jpeg_mem_dest(&w->cinfo, &w->out, &w->out_size);
    w->cinfo.image_width = (JDIMENSION)img->width();
    w->cinfo.image_height = (JDIMENSION)img->height();
    w->cinfo.input_components = img->channels();
    w->cinfo.in_color_space = img->channels() == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // Reads in_color_space, so that is set above; it also resets quality, sampling and density, so
    // those are set below.
    jpeg_set_defaults(&w->cinfo);
    jpeg_set_quality(&w->cinfo, quality, TRUE);
    w->cinfo.optimize_coding = TRUE;
    // Sampling factors of 1 keep colour at full resolution; the defaults would halve it in both
    // directions for RGB input.
    for (int i = 0; i < w->cinfo.num_components; ++i) {
        w->cinfo.comp_info[i].h_samp_factor = 1;
        w->cinfo.comp_info[i].v_samp_factor = 1;
    }
    if (density > 0) {
        w->cinfo.density_unit = 1;
        w->cinfo.X_density = (UINT16)density;
        w->cinfo.Y_density = (UINT16)density;
    }
    jpeg_start_compress(&w->cinfo, TRUE);
    // The profile goes into marker segments, which libjpeg accepts only between
    // jpeg_start_compress and the first scanline.
    if (icc_size) jpeg_write_icc_profile(&w->cinfo, icc, icc_size);
    while (w->cinfo.next_scanline < w->cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(img->row((int)w->cinfo.next_scanline));
        jpeg_write_scanlines(&w->cinfo, &row, 1);
    }
    jpeg_finish_compress(&w->cinfo);
    return 1;
}

// ---- TIFF -------------------------------------------------------------------

struct TiffSink {
    Buffer buf;
    // May lie beyond buf.size after a seek; sink_write then fills the gap.
    std::uint64_t pos = 0;
};

tmsize_t sink_read(thandle_t h, void* data, tmsize_t n) {
    auto* s = (TiffSink*)h;
    // The position test also keeps the subtraction below from wrapping. With 100 bytes stored and
    // pos 90, a request for 20 returns 10.
    if (n <= 0 || s->pos >= s->buf.size) return 0;
    std::size_t k = std::min<std::size_t>((std::size_t)n, s->buf.size - (std::size_t)s->pos);
    std::memcpy(data, s->buf.data + s->pos, k);
    s->pos += k;
    return (tmsize_t)k;
}

// Handles appending, overwriting and writing past the end. With size 8 and pos 12, writing 4 bytes
// zeroes bytes 8..11, which realloc left undefined, and size becomes 16. Going back to pos 4 to
// write 4 bytes then leaves size at 16.
tmsize_t sink_write(thandle_t h, void* data, tmsize_t n) {
    auto* s = (TiffSink*)h;
    if (n < 0) return -1;
    std::size_t end = (std::size_t)s->pos + (std::size_t)n;
    if (!s->buf.reserve(end)) return -1;
    if (s->pos > s->buf.size) std::memset(s->buf.data + s->buf.size, 0, (std::size_t)s->pos - s->buf.size);
    std::memcpy(s->buf.data + s->pos, data, (std::size_t)n);
    s->pos = end;
    s->buf.size = std::max(s->buf.size, end);
    return n;
}

toff_t sink_seek(thandle_t h, toff_t off, int whence) {
    auto* s = (TiffSink*)h;
    std::uint64_t base = whence == SEEK_CUR ? s->pos : whence == SEEK_END ? s->buf.size : 0;
    // toff_t is unsigned, so a negative offset arrives wrapped and the addition wraps it back:
    // from the end of 16 bytes, -4 gives 12. A target before the start has its top bit set and is
    // refused.
    std::uint64_t target = base + off;
    if ((std::int64_t)target < 0) return (toff_t)-1;
    s->pos = target;
    return target;
}

// Nothing to release: the buffer belongs to the TiffSink, which encode_tiff_rgb still reads after
// the handle is gone.
int sink_close(thandle_t) { return 0; }
toff_t sink_size(thandle_t h) { return ((TiffSink*)h)->buf.size; }
// Returning 0 tells libtiff that mapping is unavailable, so it uses sink_read.
int sink_map(thandle_t, void**, toff_t*) { return 0; }
void sink_unmap(thandle_t, void*, toff_t) {}

}  // namespace

std::vector<std::uint8_t> encode_png(const raster::Image<std::uint8_t>& img) {
    require(img, img.channels() >= 1 && img.channels() <= 4, "PNG");
    PngWrite w;
    w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w, png_write_error, png_write_warning);
    if (!w.png) throw core::MemoryError("out of memory");
    w.info = png_create_info_struct(w.png);
    if (!w.info) throw core::MemoryError("out of memory");
    if (!png_write_stage(&w, &img)) {
        if (w.out_of_memory) throw core::MemoryError("out of memory writing PNG");
        throw core::OSError(std::string("cannot write PNG: ") + w.message);
    }
    return w.out.take();
}

std::vector<std::uint8_t> encode_jpeg(const raster::Image<std::uint8_t>& img, const JpegOptions& options) {
    require(img, img.channels() == 1 || img.channels() == 3, "JPEG");
    // 65500 is libjpeg's own limit on a side; testing it here gives a ValueError with the size
    // instead of a library error.
    if (img.width() > 65500 || img.height() > 65500)
        throw core::ValueError("JPEG: picture of " + std::to_string(img.width()) + " x " +
                               std::to_string(img.height()) + " pixels is too large for JPEG");
    int quality = std::clamp(options.quality, 1, 100);
    int density = 0;
    // A missing, non-finite, zero or negative dpi leaves density at 0, which writes no density of
    // our own. Otherwise 300.4 gives 300, 0.3 gives 1 and 70000 gives 65535, the most the 16-bit
    // field holds.
    if (options.dpi && std::isfinite(*options.dpi) && *options.dpi > 0)
        density = (int)std::clamp(std::nearbyint(*options.dpi), 1.0, 65535.0);
    // Keeps the cast to unsigned below from cutting off the length.
    if (options.icc_profile.size() > 0xffffffffu) throw core::ValueError("JPEG: ICC profile too large");
    JpegWrite w;
    if (!jpeg_write_stage(&w, &img, quality, density, options.icc_profile.data(),
                          (unsigned)options.icc_profile.size()))
        throw core::OSError(std::string("cannot write JPEG: ") + w.message);
    return std::vector<std::uint8_t>(w.out, w.out + w.out_size);
}

std::vector<std::uint8_t> encode_tiff_rgb(const raster::Image<std::uint8_t>& img) {
    require(img, img.channels() == 3, "TIFF");
    detail::TiffLog log;
    auto opts = detail::tiff_options(log);
    TiffSink sink;
    {
        // The inner block ends the handle's life before the sink is copied out; log, opts and sink
        // are declared outside it so that they outlive the handle.
        detail::TiffHandle tif(TIFFClientOpenExt("<memory>", "w", &sink, sink_read, sink_write, sink_seek, sink_close,
                                                 sink_size, sink_map, sink_unmap, opts.get()));
        if (!tif) throw core::OSError(std::string("cannot write TIFF: ") + log.error);
        TIFF* t = tif.get();
        // The chain stops at the first tag refused, and no row is then written. Rows per strip
        // come last because TIFFDefaultStripSize works from the row size that the earlier tags
        // define.
        bool ok = TIFFSetField(t, TIFFTAG_IMAGEWIDTH, (std::uint32_t)img.width()) &&
                  TIFFSetField(t, TIFFTAG_IMAGELENGTH, (std::uint32_t)img.height()) &&
                  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8) && TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3) &&
                  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) &&
                  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
                  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
                  TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
                  TIFFSetField(t, TIFFTAG_XRESOLUTION, 72.0) && TIFFSetField(t, TIFFTAG_YRESOLUTION, 72.0) &&
                  TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH) &&
                  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
        std::vector<std::uint8_t> row((std::size_t)img.width() * 3);
        for (int r = 0; ok && r < img.height(); ++r) {
            // TIFFWriteScanline takes a non-const buffer and may alter it, so it gets a copy of
            // the row.
            std::memcpy(row.data(), img.row(r), row.size());
            ok = TIFFWriteScanline(t, row.data(), (std::uint32_t)r, 0) == 1;
        }
        // Writes out pending data and the directory now, while a failure can still be reported.
        ok = ok && TIFFFlush(t);
        if (!ok) throw core::OSError(std::string("cannot write TIFF: ") + log.error);
    }
    return sink.buf.take();
}

std::vector<std::uint8_t> srgb_icc_profile() {
    // Built once per process; the creation date in the header is fixed so that
    // the same drawing always gives the same preview bytes.
    static const std::vector<std::uint8_t> bytes = [] {
        cmsHPROFILE profile = cmsCreate_sRGBProfile();
        if (!profile) throw core::RuntimeError("cannot create the sRGB profile");
        // Closes the profile on the throwing paths below as well as on success.
        struct Closer {
            cmsHPROFILE p;
            ~Closer() { cmsCloseProfile(p); }
        } closer{profile};
        cmsUInt32Number size = 0;
        // With a null buffer the call only reports the size needed; the second call fills the
        // vector.
        if (!cmsSaveProfileToMem(profile, nullptr, &size) || size == 0)
            throw core::RuntimeError("cannot save the sRGB profile");
        std::vector<std::uint8_t> out(size);
        if (!cmsSaveProfileToMem(profile, out.data(), &size))
            throw core::RuntimeError("cannot save the sRGB profile");
        out.resize(size);
        // Header bytes 24..35: year, month, day, hour, minute, second (big-endian
        // 16-bit each). 2000-01-01 00:00:00.
        if (out.size() >= 36) {
            // 0x07D0 is 7 * 256 + 208 = 2000; the next two pairs are month 1 and day 1.
            const std::uint8_t date[12] = {0x07, 0xD0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0};
            std::copy(date, date + 12, out.begin() + 24);
        }
        return out;
    }();
    return bytes;
}

}  // namespace velkin::imageio
