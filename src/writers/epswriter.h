// The EPS document of a drawing (EPSF 3.0 with DSC 3.0 comments) and the DOS
// EPS binary header that puts a TIFF preview beside it.
//
// The document walks the same quantised command lists as the SVG writer
// (pathdata.h), so an SVG and an EPS of the same shapes hold the same points
// to the hundredth and leave out the same subpaths. One output unit is one
// PostScript point; y is flipped (x, height - y) exactly in hundredths.
//
// Everything here is pure; build_eps reads the local clock once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/shapes.h"

namespace velkin::writers {

// Longest path line of the document, in characters.
inline constexpr std::size_t WRAP = 100;

// The whole document: header comments, prolog, set-up, one colour line and
// the path lines of every shape with a drawing subpath (even-odd "e" when
// more than one subpath draws, else "f"), trailer; lines end with a line
// feed, every character is printable ASCII. A fill that is not "#" and six
// hexadecimal digits raises ValueError; errors of _commands pass through.
std::string build_eps(std::span<const SvgShape> shapes, double width, double height,
                      std::string_view title = "", std::string_view creator = "velkinSVG");

// "#RRGGBB" (either letter case) as "r g b": per level the shortest of 2, 3
// or 4 decimals whose value c satisfies v <= 255 c < v + 0.25. Not a "#"
// and six hexadecimal digits: ValueError.
std::string _colour(std::string_view fill);

// The operator tokens of the drawing subpaths: "x y m", "dx dy l",
// "dx1 dy1 dx2 dy2 dx dy c" and "h" (closepath) per subpath, y flipped
// against height_q (the artboard height in hundredths).
std::vector<std::string> _path_tokens(std::span<const Subpath> subpaths, std::int64_t height_q);

// Tokens joined by single blanks into lines of at most WRAP characters (a
// longer token stands alone on its line).
std::vector<std::string> _wrap(std::span<const std::string> tokens);

// Text made safe for a DSC comment line: every code point outside printable
// ASCII (32..126) becomes one "_" (a byte that is not valid UTF-8 counts as
// one code point), cut to 200 characters, "untitled" when empty.
std::string _ps_text(std::string_view s);

// The DOS EPS binary file: the 30-byte header (magic C5 D0 D3 C6, PostScript
// at 30, no metafile, TIFF right after the PostScript, checksum FFFF), then
// both sections unchanged. A section or offset beyond 32 bits: OverflowError.
std::vector<std::uint8_t> with_preview(std::span<const std::uint8_t> ps, std::span<const std::uint8_t> tiff);

}  // namespace velkin::writers
