// The SVG document of a result: XML declaration, generator comment, the root
// with viewBox and enable-background, one style block with a class per
// distinct (fill, fill rule) and one path element per shape in drawing order
// (the first shape lies lowest). Path data is the quantised commands of
// pathdata.h written as decimals with at most two digits after the point and
// wrapped into lines of at most 100 characters.
//
// Nothing here changes its arguments or keeps state; any thread may call it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/shapes.h"
#include "writers/pathdata.h"

namespace velkin::writers {

// The generator the document's comment names unless told otherwise.
inline constexpr std::string_view GENERATOR = "velkinSVG image trace";

// The document text of `shapes` on a `width` x `height` artboard (output
// units), ending with a line feed. Shapes without a drawing subpath get no
// class and no path element. Fills are upper-cased (ASCII letters) and
// written as given, unchecked. Errors of _commands (a malformed segment, a
// non-finite coordinate) and of quantising the size reach the caller.
std::string build_svg(std::span<const SvgShape> shapes, double width, double height,
                      std::string_view generator = GENERATOR);

// The value of a path's d attribute: the tokens of every drawing subpath
// without separators, wrapped at `wrap` characters (a token is never split),
// continuation lines joined by a line feed and two tabs. Empty when no
// subpath draws.
std::string path_data(std::span<const Subpath> subpaths, std::size_t wrap = 100);

// The subpaths that pass `drawable`, in their order.
std::vector<Subpath> prune_subpaths(std::span<const Subpath> subpaths);

// For every drawing subpath its command count minus 2 (the "M" and the "z").
std::int64_t count_anchors(std::span<const Subpath> subpaths);

// An integer count of hundredths as text: 0 -> "0", 5 -> "0.05", 1230 ->
// "12.3", -150 -> "-1.5"; no plus sign, no exponent, never "-0".
std::string _num(std::int64_t h);

// Number texts joined by "," except before a text that begins with "-",
// whose sign is the separator: 10, -5, 3 -> "10-5,3".
std::string _join(std::span<const std::string> nums);

}  // namespace velkin::writers
