// libtiff set-up shared by the TIFF reader and writer: messages are captured,
// never printed.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <memory>

namespace velkin::imageio::detail {

// What libtiff said while one file was open.
struct TiffLog {
    char error[256] = {};   // the first error
    bool jpeg_damage = false;  // libjpeg (inside libtiff) reported lost data
};

// Silences libtiff's process-wide handlers (once) and gives open options whose
// handlers write into `log`.
struct TiffOptionsDeleter {
    void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};
std::unique_ptr<TIFFOpenOptions, TiffOptionsDeleter> tiff_options(TiffLog& log);

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

}  // namespace velkin::imageio::detail
