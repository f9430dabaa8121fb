// Quantised path commands: the one intermediate form through which every
// writer (SVG, EPS, raster preview) draws a Subpath.
//
// Coordinates are snapped to integer hundredths of an output unit (ties to
// even). The first command is the absolute "M"; every later one is relative
// to the quantised end of the command before it, so summing the values from
// "M" onwards gives each end point's quantised position exactly and rounding
// never accumulates. Axis-parallel lines become "h"/"v", zero moves vanish,
// runs of h or v in one direction and runs of nearly collinear "l" pieces
// merge into one command. The list always ends with exactly one "z".
//
// All functions are pure: no state, any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/shapes.h"

namespace velkin::writers {

using core::OverflowError;

// Quantised coordinates are kept below 2^62 hundredths in magnitude (about
// 4.6e16 output units), so that the difference of any two of them, and every
// merged run (a telescoping sum), fits a signed 64-bit value.
inline constexpr std::int64_t Q_LIMIT = std::int64_t{1} << 62;

// One command: a letter and its values in hundredths.
//   'M' 2 (absolute x, y)   'c' 6 (dx1 dy1 dx2 dy2 dx dy)   'l' 2 (dx dy)
//   'h' 1 (dx)              'v' 1 (dy)                       'z' 0
struct PathCommand {
    char letter = 'z';
    std::uint8_t count = 0;
    std::array<std::int64_t, 6> values{};

    std::span<const std::int64_t> vals() const { return {values.data(), count}; }

    friend bool operator==(const PathCommand& a, const PathCommand& b) {
        if (a.letter != b.letter || a.count != b.count) return false;
        for (int i = 0; i < a.count; ++i)
            if (a.values[i] != b.values[i]) return false;
        return true;
    }
};

using CommandList = std::vector<PathCommand>;

// v * 100.0 (one double product) rounded half to even: 0.125 -> 12,
// 0.375 -> 38, 1.005 -> 100 (its product lies just below 100.5).
// NaN -> ValueError "cannot convert float NaN to integer"; +-inf (also a
// product that overflows) -> OverflowError "cannot convert float infinity to
// integer"; |result| >= Q_LIMIT -> OverflowError.
std::int64_t _q(double v);

// The command list of the subpath (start, segs). A segment of kind 'C' is a
// cubic and must hold exactly three points (ValueError otherwise); a segment
// of any other kind is a run of lines through all of its points in turn.
// A cubic whose six quantised values are all zero is dropped; the closing
// "z" is appended after the last segment and nothing else is done at the end.
CommandList _commands(const Point& start, std::span<const Segment> segs);
// The same into a caller's buffer (cleared first), to reuse its storage.
void _commands(const Point& start, std::span<const Segment> segs, CommandList& out);

// Whether the line piece b continues in the direction of a (the accumulated
// values of the last "l"): a.b > 0 and |a x b| <= 0.002 * sqrt(|a|^2 |b|^2),
// the integer parts exact, the product of the squared lengths rounded once
// to a double, the final comparison exact.
bool _collinear(std::array<std::int64_t, 2> a, std::array<std::int64_t, 2> b);

// Whether a command list draws anything: more than "M" and "z", and either a
// cubic or a line polygon whose doubled signed area (exact) is not zero.
// Lists not made by _commands whose positions run beyond the exact
// arithmetic (far beyond any artboard) raise OverflowError; a command other
// than c/h/v with a value count other than 2 raises ValueError.
bool _draws(std::span<const PathCommand> cmds);

// _draws(_commands(start, segs)).
bool drawable(const Point& start, std::span<const Segment> segs);
inline bool drawable(const Subpath& sp) { return drawable(sp.start, sp.segs); }

}  // namespace velkin::writers
