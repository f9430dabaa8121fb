// Per-pixel target choice for the pixels of one speck: the candidate ink
// whose reference colour is nearest in RGB (0..255 units), inks that touch
// the speck only through other specks counting SPECK_MARGIN farther; or,
// where a pixel's colour lies nearer still to the colour segment between two
// inks that touch the speck directly, the nearer end of that segment, with a
// blend flag when both inks hold enough of the contact and the colour falls
// inside the segment.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tracing/palette/lab_image.h"

namespace velkin::tracing::cleanup {

struct SpeckTargets {
    std::vector<std::int32_t> pick;  // per pixel: one of `inks`
    std::vector<std::uint8_t> blend;  // per pixel: 1 = colour is a mix of two solid inks
};

// x: the speck pixels' colours (N rows). ref: one reference colour per
// label. inks: candidate labels, ascending, distinct, not empty. solid: the
// ascending subset of inks met on neighbours outside every speck. contact:
// per label, the number of such neighbour pixels. Scores are float32 and a
// pixel's choice changes only on a strictly smaller score. An empty `inks`,
// or a label of inks/solid outside ref or contact: ValueError.
SpeckTargets _speck_targets(std::span<const Rgb> x, std::span<const Rgb> ref, std::span<const std::int32_t> inks,
                            std::span<const std::int32_t> solid, std::span<const long long> contact);

}  // namespace velkin::tracing::cleanup
