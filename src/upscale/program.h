// One run of the outside upscaler program on one picture.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "raster/image.h"
#include "upscale/discovery.h"

namespace velkin::upscale {

// Doubles `rgb` (8-bit, three channels) with the program `exe`, whose folder
// holds its "models" folder. The picture goes to an input copy beside
// `work` (its stem + "_in.png", created exclusively); the program writes its
// result into `work`, which the caller has created empty and owns. The
// child gets exactly eleven arguments:
//   exe -i <input copy> -o <work> -n MODEL -s 2 -m <exe's folder>/models
// and runs in a process group of its own with standard input on the null
// device, its output read and discarded, killed after `limit`.
// Returns the result read back as 8-bit RGB (an alpha channel is dropped,
// not composited); checking its size is the caller's work.
// Failures raise: the start error of the program, TimeoutExpired,
// RuntimeError "upscale failed" (exit status not 0, no work file, or an
// empty one) or the codec's error for an unreadable result. The input copy
// is removed however the run ends; the work file is left as the child left it.
raster::Image<std::uint8_t> _with_program(const std::filesystem::path& exe, const raster::Image<std::uint8_t>& rgb,
                                          const std::filesystem::path& work,
                                          std::chrono::milliseconds limit = std::chrono::seconds(TIMEOUT));

}  // namespace velkin::upscale
