// Tuning constants of the contour engine shared by its corner, line and
// flat-spot code. Fixed for the life of the process.
#pragma once

namespace velkin::tracing::contour {

// Share of the corner concentration with which weaker corner candidates
// are searched for the sharpening.
inline constexpr double SHARPEN_CONC = 0.75;
// The rounded zone a sharpened corner replaces is at most this many
// sharpening radii long.
inline constexpr double SHARPEN_ARC = 1.6;
// Directions within this many degrees of an image axis snap onto it.
inline constexpr double AXIS_SNAP_DEG = 1.2;
// A straight run is a flat spot of a curve when the curve beyond both its
// ends bends with a radius of at least this many run lengths; 0 or less
// switches the flat-spot filter off.
inline constexpr double FLAT_SPOT = 0.5;

}  // namespace velkin::tracing::contour
