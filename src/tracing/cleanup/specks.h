// Speck removal: 8-connected components of one label with fewer than
// `noise_px` pixels are handed to their surroundings.
//
// Refill mode (no colour picture): every speck pixel takes the label of the
// nearest pixel outside all specks. Colour mode: every speck pixel takes, by
// its own colour, one of the inks around the speck (_speck_targets);
// transparent specks, specks touching transparent pixels and blend pixels
// are refilled from their surroundings instead; a speck of at least
// `keep_px` pixels whose ink lies at least `keep_de` from every ink around
// it and that is at least `keep_thick` thick stays as detail. At most four
// sweeps.
#pragma once

#include <cstdint>
#include <optional>

#include "raster/image.h"
#include "tracing/cleanup/common.h"
#include "tracing/constants.h"

namespace velkin::tracing::cleanup {

// lbl: labels 0 .. n_labels - 1 are searched for specks (the transparent
// label included); with a colour picture, labels at or above n_ink (default
// n_labels) count as transparent. rgb: H x W x 3 on 0..255, or null for
// refill mode. Edits lbl in place; returns false when nothing changed (for
// noise_px <= 1, no speck, nothing to reassign). Reference colours are the
// mean colours of the inks when the call starts and stay fixed for the call.
bool remove_specks(LabelImage& lbl, int n_labels, std::int64_t noise_px, const raster::ImageF* rgb = nullptr,
                   std::optional<int> n_ink = std::nullopt, double keep_px = 0.0, double keep_thick = 0.0,
                   double keep_de = DETAIL_DE);

}  // namespace velkin::tracing::cleanup
