/*
 * Directs libtiff's messages for one file into the caller's TiffLog and turns off the library's
 * process-wide handlers. tiff_options stores the log's address in the open options, and libtiff
 * passes it back to on_error and on_warning as `user`. The log must therefore outlive every TIFF
 * opened with these options.
 */
#include "imageio/tiff_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/errors.h"

namespace velkin::imageio::detail {

namespace {

int on_error(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
    auto* log = (TiffLog*)user;
    // An empty first character means no error is stored yet, so later errors never replace the
    // first. Text beyond 255 characters is cut.
    if (log && !log->error[0]) std::vsnprintf(log->error, sizeof log->error, fmt, ap);
    return 1;  // handled: the process-wide handler is not called
}

int on_warning(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
    auto* log = (TiffLog*)user;
    char text[256];
    std::vsnprintf(text, sizeof text, fmt, ap);
    // libjpeg's warnings about lost data, passed on by libtiff's JPEG codec.
    static const char* const damage[] = {"remature end", "bad Huffman code", "bad arithmetic code",
                                         "instead of RST"};
    // Substrings are matched: "remature end" fits both "Premature end" and "premature end".
    for (const char* d : damage)
        if (log && std::strstr(text, d)) log->jpeg_damage = true;
    return 1;
}

}  // namespace

std::unique_ptr<TIFFOpenOptions, TiffOptionsDeleter> tiff_options(TiffLog& log) {
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetWarningHandler(nullptr);
        TIFFSetErrorHandler(nullptr);
    });
    std::unique_ptr<TIFFOpenOptions, TiffOptionsDeleter> opts(TIFFOpenOptionsAlloc());
    if (!opts) throw core::MemoryError("out of memory");
    TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), on_error, &log);
    TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), on_warning, &log);
    return opts;
}

}  // namespace velkin::imageio::detail
