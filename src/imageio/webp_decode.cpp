// WebP through libwebp's demuxer (canvas, first frame, EXIF and XMP chunks)
// and decoder (straight RGBA). An animation's first frame is placed on a
// transparent canvas at its offset.
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <memory>

#include "core/errors.h"
#include "imageio/formats.h"

namespace velkin::imageio::detail {

namespace {

struct DemuxDeleter {
    void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};

// The caller sets `active` only after libwebp has filled the iterator, so a failed lookup releases
// nothing.
struct IteratorGuard {
    WebPIterator it{};
    bool active = false;
    ~IteratorGuard() {
        if (active) WebPDemuxReleaseIterator(&it);
    }
};

struct ChunkGuard {
    WebPChunkIterator it{};
    bool active = false;
    ~ChunkGuard() {
        if (active) WebPDemuxReleaseChunkIterator(&it);
    }
};

}  // namespace

// Fills `hdr` first and stops there when `pixels` is null. `*pixels` is assigned only after a
// successful decode, so a throw leaves it as it was, though `hdr` may already have changed.
void decode_webp(const Source& src, PictureHeader& hdr, raster::Image<std::uint8_t>* pixels) {
    WebPData data{src.data, src.size};
    WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
    std::unique_ptr<WebPDemuxer, DemuxDeleter> demux(WebPDemuxPartial(&data, &state));
    // The partial demuxer also accepts a file that is cut short. A parsed header is enough to read
    // the canvas size and flags; the complete file is demanded only when pixels are wanted.
    if (!demux || state < WEBP_DEMUX_PARSED_HEADER) raise_unidentified(src);
    std::uint32_t width = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
    std::uint32_t height = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
    std::uint32_t flags = WebPDemuxGetI(demux.get(), WEBP_FF_FORMAT_FLAGS);
    check_nonempty(src, width, height);
    hdr.width = width;
    hdr.height = height;
    hdr.has_alpha = (flags & ALPHA_FLAG) != 0;

    std::optional<int> exif, xmp;
    {
        // The chunk's bytes are borrowed through the iterator, so the orientation is read before
        // the guard releases it at the end of the block.
        ChunkGuard c;
        if (WebPDemuxGetChunk(demux.get(), "EXIF", 1, &c.it)) {
            c.active = true;
            exif = exif_orientation(c.it.chunk.bytes, c.it.chunk.size);
        }
    }
    {
        ChunkGuard c;
        if (WebPDemuxGetChunk(demux.get(), "XMP ", 1, &c.it)) {
            c.active = true;
            xmp = xmp_orientation(std::string_view((const char*)c.it.chunk.bytes, c.it.chunk.size));
        }
    }
    hdr.orientation = resolve_orientation(exif, xmp);

    IteratorGuard frame;
    if (WebPDemuxGetFrame(demux.get(), 1, &frame.it)) {
        frame.active = true;
        const WebPIterator& it = frame.it;
        // A frame smaller than the canvas leaves transparent pixels around it, so the picture has
        // alpha even if the frame is opaque. An opaque 50x50 frame on a 100x100 canvas sets the
        // flag.
        if (it.has_alpha || it.x_offset != 0 || it.y_offset != 0 || (std::uint32_t)it.width != width ||
            (std::uint32_t)it.height != height)
            hdr.has_alpha = true;
    }
    if (!pixels) return;
    check_pixel_ceiling(width, height);
    if (state != WEBP_DEMUX_DONE) raise_truncated();
    if (!frame.active || !frame.it.complete) raise_truncated();
    const WebPIterator& it = frame.it;
    // The decoder writes straight into the canvas, so the frame must lie wholly inside it. The
    // sums are made in 64 bits so that they cannot wrap.
    if (it.x_offset < 0 || it.y_offset < 0 || it.width <= 0 || it.height <= 0 ||
        (std::uint64_t)it.x_offset + (std::uint64_t)it.width > width ||
        (std::uint64_t)it.y_offset + (std::uint64_t)it.height > height)
        raise_broken("WebP frame outside its canvas");

    raster::Image<std::uint8_t> img((int)height, (int)width, 4, 0);
    std::size_t stride = (std::size_t)width * 4;
    // Byte position of the frame's top left pixel. On a canvas 100 pixels wide the stride is 400,
    // so a frame at x 10, y 2 starts at 2 * 400 + 10 * 4 = 840.
    std::size_t offset = (std::size_t)it.y_offset * stride + (std::size_t)it.x_offset * 4;
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) throw core::RuntimeError("libwebp version mismatch");
    config.output.colorspace = MODE_RGBA;  // straight alpha; opaque without alpha
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = img.data() + offset;
    // The canvas's stride, not the frame's, makes each decoded row land below the previous one at
    // the same x.
    config.output.u.RGBA.stride = (int)stride;
    config.output.u.RGBA.size = img.size() - offset;
    VP8StatusCode status = WebPDecode(it.fragment.bytes, it.fragment.size, &config);
    // The pixels are external memory, so this leaves `img` alone.
    WebPFreeDecBuffer(&config.output);
    if (status == VP8_STATUS_NOT_ENOUGH_DATA) raise_truncated();
    if (status == VP8_STATUS_OUT_OF_MEMORY) throw core::MemoryError("out of memory decoding WebP");
    if (status != VP8_STATUS_OK) raise_broken("WebP status " + std::to_string((int)status));
    *pixels = std::move(img);
}

}  // namespace velkin::imageio::detail
