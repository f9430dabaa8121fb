// Tuning constants of the outline fairing, fixed for the life of the
// process. Angles ending in _DEG are degrees.
#pragma once

namespace velkin::tracing::fair {

// A join that turns by more than this is a corner where a loop is cut.
inline constexpr double CORNER_DEG = 20.0;
// A stretch is straight when it strays from its chord by at most this share
// of the chord's length (and by at most the straightening tolerance).
inline constexpr double LINE_SHARE = 0.012;
// Points a cubic contributes to a sampled run.
inline constexpr int SAMPLES = 16;
// A straight run may meet its neighbours at a turn of at most this.
inline constexpr double JOIN_DEG = 10.0;
// The shortest straight run, in multiples of the straightening tolerance.
inline constexpr double RUN_MIN = 20.0;
// The largest error of an accepted primitive as a share of its smaller
// half-extent.
inline constexpr double PRIM_SHARE = 0.03;
// A principal axis this close to a picture axis is snapped onto it.
inline constexpr double AXIS_DEG = 1.5;
// Handle length of a cubic quarter arc as a share of its radius (kept at
// these ten decimals on purpose).
inline constexpr double KAPPA = 0.5522847498;

}  // namespace velkin::tracing::fair
