// A stand-in for the file conversion, the same in the test process and in the
// worker processes it starts. What it does depends on the picture's name:
//   "fail"    ValueError with surrounding white space
//   "oom"     MemoryError the first time (a marker file remembers), then success
//   "die"     kills its own process the first time, then success
//   "doom"    kills its own process every time
//   "hog"     under a data bound (RLIMIT_DATA) writes it to <src>.bound and
//             then asks for more than it: MemoryError; unbounded, success
//   "nothread" a thread that cannot start (EAGAIN) the first time
//   "upscale" runs the stand-in upscaler (build/fake_upscaler) in its hang
//             mode, recording to <src>.rec
//   "tear"    kills its own process every time, in the middle of writing the
//             SVG and the EPS (".part" files written, the old SVG moved aside)
//   "shred"   kills its own process every time, in the middle of writing an
//             icon set: <stem>_ikon made when missing, ".part" files of the
//             SVG and of three icon SVGs and EPSs written, the first icon
//             SVG moved aside to ".old"
//   "hold"    writes its process id to <src>.pid, then waits for <src>.go
//   other     success: writes the SVG with the source path in it
// A success carries paths = options.colors, anchors 12, colors 2, seconds
// 0.25, preset "pid:<process id>", tips ["tip one"].
#pragma once

#include "batch/runner.h"

namespace velkin::batch::testing {

// argv[1] that makes the test program play a main process holding a busy
// pool (tests/batch/main.cpp).
inline constexpr const char* POOL_PARENT_MARKER = "--pool-parent";

tracing::TraceResult fake_convert(const std::filesystem::path& src, const std::filesystem::path& dst,
                                  const tracing::TraceOptions& options, const std::vector<std::string>& formats);

}  // namespace velkin::batch::testing
