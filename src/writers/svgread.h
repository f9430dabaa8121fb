// Reading back the SVG documents this program writes (svgwriter.h): the
// viewBox size, the fills of the style block's classes and the path
// elements' outlines. Not a general SVG parser: the document is scanned as
// plain text for exactly these constructs and everything else is ignored.
//
//   viewBox   viewBox="\s*([-\d.]+)[ ,]+([-\d.]+)[ ,]+([-\d.]+)[ ,]+([-\d.]+)\s*"
//   class     \.(st\d+)\s*\{([^}]*)\}        fill   fill:\s*(#[0-9A-Fa-f]{6})
//   path      <path class="(st\d+)" d="([^"]*)"
//   token     [MmCcLlHhVvZz]|-?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?
//
// The scanners are hand-written, linear and non-recursive (no std::regex),
// with Python's meaning of the classes on text: \d is any Unicode decimal
// digit (which the number conversion reads as its value) and \s any Unicode
// white space. The first match wins where one is searched; repeated matches
// do not overlap.
//
// Nothing here keeps state; any thread may call it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/shapes.h"

namespace velkin::writers {

// Text that is not valid UTF-8 (Python's decoding error, a ValueError).
class UnicodeDecodeError : public core::ValueError {
public:
    explicit UnicodeDecodeError(const std::string& text) : ValueError(text) {}
    const char* kind() const noexcept override { return "UnicodeDecodeError"; }
};

// Raises UnicodeDecodeError at the first invalid sequence (strict UTF-8: no
// overlong forms, no surrogates, nothing above U+10FFFF), with the message
// Python's decoder gives, e.g. "'utf-8' codec can't decode byte 0xff in
// position 2: invalid start byte".
void check_utf8(std::string_view bytes);

// The whole file as validated UTF-8 text. A missing or unreadable file
// raises the file system's error (FileNotFoundError, PermissionError,
// IsADirectoryError, ... as OSError kinds, "[Errno N] text: 'path'").
std::string read_text_utf8(const std::filesystem::path& path);

struct SvgDocument {
    std::vector<SvgShape> shapes;  // document order; fills "#RRGGBB" upper case
    double width = 0.0;            // the viewBox's third and fourth numbers
    double height = 0.0;
};

// The shapes and artboard size of a document. Shapes come from the path
// elements whose data yields at least one subpath and whose class has a
// six-digit fill (the fill rule is not returned). Every subpath is a start
// and segments of kind 'L' (one point) or 'C' (three points), absolute, in
// the document's numbers with no snapping; a subpath closed by z whose last
// point misses its start (exactly compared) gains a closing line.
//
// Errors: invalid UTF-8 -> UnicodeDecodeError; no viewBox -> ValueError
// "no viewBox"; a viewBox number that is no number ("1.2.3", "-") ->
// ValueError; and the errors of _subpaths, which arise for every matched
// path element, also one whose class has no fill.
SvgDocument read_svg(std::string_view text);

// The subpaths of one d text (possibly none). A command letter stays in
// force for any number of argument groups; numbers after M/m are lines.
// Errors: a number before the first command letter or right after Z/z ->
// KeyError; a letter where a number is needed -> ValueError; too few
// numbers at the end -> IndexError. Numbers beyond the double range become
// +-inf, tiny ones +-0.0, as Python's float() gives them.
std::vector<Subpath> _subpaths(std::string_view d);

}  // namespace velkin::writers
