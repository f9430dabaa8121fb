// The bridge of the "potrace" engine to the potrace bitmap tracing library:
// one region mask in, its closed outlines out, in the mask's pixel frame.
//
// The library is optional at run time: the bridge opens it with dlopen by
// its soname the first time it is asked for (potrace_available() or a
// trace) and keeps it for the life of the process. Nothing of it is needed
// to build or to start the program; when it cannot be opened, only a trace
// with engine "potrace" fails. A build configured without the engine
// (VELKIN_WITH_POTRACE=OFF) never tries to open it.
#pragma once

#include <optional>
#include <vector>

#include "core/shapes.h"
#include "raster/image.h"

namespace velkin::tracing::potrace {

// Traces the set pixels of `mask` with turdsize 0, the minority turn
// policy, alphamax = `corners` and curve optimisation when tolerance > 0
// (opttolerance = tolerance); when that trace fails, it is retried once
// without curve optimisation. One subpath per curve of the library, in its
// order; x runs along the columns, y down the rows, pixel (i, j) covering
// [j, j + 1] x [i, i + 1]. A curve's corners become 'L' segments with two
// points (the corner, then the end point), its curved pieces 'C' segments;
// its start is its last segment's end point.
//
// Without the library (a build without the engine, or a library that could
// not be opened) every call fails at once with RuntimeError "mesin potrace
// tidak tersedia di build ini; pakai mesin contour". Exhausted memory ->
// MemoryError; a failure of the retry -> RuntimeError.
std::vector<Subpath> trace_mask(const raster::Mask& mask, double corners, double tolerance);

namespace detail {

// The soname the bridge opens: Debian's runtime package libpotrace0.
#ifdef _WIN32
inline constexpr const char* POTRACE_SONAME = "libpotrace-0.dll";  // beside the program
#else
inline constexpr const char* POTRACE_SONAME = "libpotrace.so.0";
#endif

// Opens the library under `soname` in place of the one in use, and returns
// whether it opened (and has the four functions the bridge calls);
// potrace_available() and trace_mask follow it from then on. A test seam: a
// soname that does not exist gives a process without the library, and
// POTRACE_SONAME brings the real one back. Always false in a build without
// the engine.
bool open_library(const char* soname);

// The settings one trace attempt hands the library.
struct Settings {
    int turdsize = 0;
    int turnpolicy = 0;
    double alphamax = 0.0;
    bool opticurve = false;
    std::optional<double> opttolerance;  // no value: the library's default
};

// The settings of the first attempt for these arguments.
Settings first_settings(double corners, double tolerance);

// trace_mask with two test seams: `fail_first` makes the first attempt fail
// as an invalid-value failure of the library would; `attempts`, when given,
// receives the settings of every attempt made, in order.
std::vector<Subpath> trace_mask(const raster::Mask& mask, double corners, double tolerance, bool fail_first,
                                std::vector<Settings>* attempts);

}  // namespace detail

}  // namespace velkin::tracing::potrace
