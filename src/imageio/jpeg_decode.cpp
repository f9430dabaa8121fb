// JPEG through libjpeg(-turbo), from memory. libjpeg's warnings that mean lost
// picture data (premature end of file, a marker inside the entropy data, bad
// codes) become errors instead of grey rows; the rest are ignored and nothing
// is ever printed.
//
// Errors leave libjpeg by longjmp. The frames that call setjmp (the
// jpeg_stage_* functions) and every callback hold nothing with a destructor;
// the pixel memory is taken in the C++ frame in between.
#include <cstdio>  // jpeglib.h needs FILE and size_t first

#include <jerror.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cstring>

#include "core/errors.h"
#include "imageio/formats.h"

namespace velkin::imageio::detail {

namespace {

constexpr int MAX_SCANS = 1000;  // progressive files with more are refused

enum Failure { NONE, TRUNCATED, BROKEN, TOO_MANY_SCANS, UNSUPPORTED };

struct JpegRead {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr err{};
    jpeg_progress_mgr progress{};
    std::jmp_buf jump;
    bool created = false;
    Failure failure = NONE;
    char message[JMSG_LENGTH_MAX] = {};

    ~JpegRead() {
        if (created) jpeg_destroy_decompress(&cinfo);
    }
};

JpegRead* owner(j_common_ptr c) { return (JpegRead*)c->client_data; }

void jpeg_on_error(j_common_ptr c) {
    JpegRead* r = owner(c);
    (*c->err->format_message)(c, r->message);
    if (r->failure == NONE) r->failure = BROKEN;
    std::longjmp(r->jump, 1);
}

void jpeg_on_message(j_common_ptr c, int level) {
    if (level >= 0) return;  // trace messages
    JpegRead* r = owner(c);
    switch (c->err->msg_code) {
        case JWRN_JPEG_EOF:
            r->failure = TRUNCATED;
            std::longjmp(r->jump, 1);
        case JWRN_HIT_MARKER:
        case JWRN_MUST_RESYNC:
        case JWRN_HUFF_BAD_CODE:
            (*c->err->format_message)(c, r->message);
            r->failure = BROKEN;
            std::longjmp(r->jump, 1);
        default: {
            // The arithmetic decoder's warning has no fixed code in every
            // build of the headers; it is known by its text.
            char text[JMSG_LENGTH_MAX];
            (*c->err->format_message)(c, text);
            if (std::strstr(text, "bad arithmetic code")) {
                std::memcpy(r->message, text, sizeof text);
                r->failure = BROKEN;
                std::longjmp(r->jump, 1);
            }
            c->err->num_warnings++;
            break;
        }
    }
}

void jpeg_on_output(j_common_ptr) {}

void jpeg_on_progress(j_common_ptr c) {
    auto* d = (j_decompress_ptr)c;
    if (d->input_scan_number > MAX_SCANS) {
        JpegRead* r = owner(c);
        r->failure = TOO_MANY_SCANS;
        std::longjmp(r->jump, 1);
    }
}

int jpeg_stage_header(JpegRead* r, const std::uint8_t* data, std::size_t size) {
    r->cinfo.err = jpeg_std_error(&r->err);
    r->err.error_exit = jpeg_on_error;
    r->err.emit_message = jpeg_on_message;
    r->err.output_message = jpeg_on_output;
    r->cinfo.client_data = r;
    if (setjmp(r->jump)) return 0;
    jpeg_create_decompress(&r->cinfo);
    r->created = true;
    r->cinfo.client_data = r;
    r->progress.progress_monitor = jpeg_on_progress;
    r->cinfo.progress = &r->progress;
    jpeg_mem_src(&r->cinfo, data, (unsigned long)size);
    jpeg_save_markers(&r->cinfo, JPEG_APP0 + 1, 0xffff);
    jpeg_read_header(&r->cinfo, TRUE);
    return 1;
}

// Decodes into rows of 4 bytes a pixel: RGBA, or CMYK as libjpeg gives it.
int jpeg_stage_pixels(JpegRead* r, std::uint8_t* out, std::size_t stride) {
    if (setjmp(r->jump)) return 0;
    switch (r->cinfo.jpeg_color_space) {
        case JCS_GRAYSCALE:
        case JCS_YCbCr:
        case JCS_RGB: r->cinfo.out_color_space = JCS_EXT_RGBA; break;
        case JCS_CMYK:
        case JCS_YCCK: r->cinfo.out_color_space = JCS_CMYK; break;
        default: r->failure = UNSUPPORTED; return 0;
    }
    jpeg_start_decompress(&r->cinfo);
    if (r->cinfo.output_components != 4 || r->cinfo.output_width != r->cinfo.image_width ||
        r->cinfo.output_height != r->cinfo.image_height) {
        r->failure = UNSUPPORTED;
        return 0;
    }
    while (r->cinfo.output_scanline < r->cinfo.output_height) {
        JSAMPROW row = out + (std::size_t)r->cinfo.output_scanline * stride;
        if (jpeg_read_scanlines(&r->cinfo, &row, 1) != 1) {
            r->failure = TRUNCATED;
            return 0;
        }
    }
    // The rest of the file (normally just EOI) is not needed: a missing EOI
    // after complete picture data is no damage.
    return 1;
}

[[noreturn]] void raise_failure(const JpegRead& r) {
    switch (r.failure) {
        case TRUNCATED: raise_truncated();
        case TOO_MANY_SCANS: raise_broken("more than " + std::to_string(MAX_SCANS) + " scans");
        case UNSUPPORTED:
            raise_unsupported("JPEG colour space (" + std::to_string(r.cinfo.num_components) + " components)");
        default: raise_broken(r.message);
    }
}

}  // namespace

void decode_jpeg(const Source& src, PictureHeader& hdr, raster::Image<std::uint8_t>* pixels) {
    JpegRead r;
    if (!jpeg_stage_header(&r, src.data, src.size)) {
        if (r.failure == TOO_MANY_SCANS) raise_failure(r);
        raise_unidentified(src);
    }
    hdr.width = r.cinfo.image_width;
    hdr.height = r.cinfo.image_height;
    hdr.has_alpha = false;
    check_nonempty(src, r.cinfo.image_width, r.cinfo.image_height);
    std::optional<int> exif, xmp;
    for (jpeg_saved_marker_ptr m = r.cinfo.marker_list; m; m = m->next) {
        if (m->marker != JPEG_APP0 + 1) continue;
        static constexpr char xmp_id[] = "http://ns.adobe.com/xap/1.0/";
        if (!exif && m->data_length >= 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0) {
            exif = exif_orientation(m->data + 6, m->data_length - 6);
        } else if (!xmp && m->data_length >= sizeof xmp_id && std::memcmp(m->data, xmp_id, sizeof xmp_id) == 0) {
            xmp = xmp_orientation(
                std::string_view((const char*)m->data + sizeof xmp_id, m->data_length - sizeof xmp_id));
        }
    }
    hdr.orientation = resolve_orientation(exif, xmp);
    if (!pixels) return;
    check_pixel_ceiling(r.cinfo.image_width, r.cinfo.image_height);

    raster::Image<std::uint8_t> img((int)r.cinfo.image_height, (int)r.cinfo.image_width, 4);
    if (!jpeg_stage_pixels(&r, img.data(), (std::size_t)img.width() * 4)) raise_failure(r);
    if (r.cinfo.out_color_space == JCS_CMYK) {
        // Files with Adobe's APP14 marker store CMYK inverted (255 means no
        // ink), as Photoshop writes them and readers expect.
        bool inverted = r.cinfo.saw_Adobe_marker;
        std::uint8_t* p = img.data();
        for (std::size_t i = 0, n = img.pixels(); i < n; ++i, p += 4) {
            int c = p[0], m = p[1], y = p[2], k = p[3];
            if (inverted) {
                c = 255 - c;
                m = 255 - m;
                y = 255 - y;
                k = 255 - k;
            }
            cmyk_to_rgb(c, m, y, k, p);
            p[3] = 255;
        }
    }
    *pixels = std::move(img);
}

}  // namespace velkin::imageio::detail
