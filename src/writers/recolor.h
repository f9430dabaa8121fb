// Recolouring a finished result on disk: the SVG, the EPS and JPEG beside it
// (only those that exist) and the icon files of its "<stem>_ikon" folder with
// their own companions, all rewritten as one set. The geometry is untouched:
// each SVG is read back, only fills change, the document is built afresh
// (its style block derived from the new fills) and the companions are
// rendered again from the recoloured shapes.
//
// Only drawings this program wrote are rewritten: a document that an editor
// changed would otherwise be replaced by what the reader understood of it.
//
// Stateless; runs on the calling thread. Two recolourings of one result at
// the same time share the writer's ".part"/".old" names: callers run them one
// after the other.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/filewriter.h"
#include "writers/colours.h"
#include "writers/svgread.h"

namespace velkin::writers {

// Exactly "#" and six hexadecimal digits of either case, nothing around them.
bool is_hex_colour(std::string_view text);

// Rewrites the result at `svg_path` with every fill that equals a key of
// `mapping` (letter case ignored) replaced by that key's value; returns the
// number of files written. Entries whose key or value is not a colour text
// are dropped; no valid entry left: returns 0 without touching any file.
// Fails, with nothing written, on an unreadable file, invalid UTF-8, the
// reader's errors, a failed preview, or a document this program did not
// write (ValueError). A failed write puts the previous files back.
std::int64_t recolor(const std::filesystem::path& svg_path, const ColourMap& mapping);

// The same from a JSON object as a request delivers it; a tested value that
// is not a text (its key being a colour text) raises TypeError before any
// file is read, and so does a mapping that is not an object.
std::int64_t recolor(const std::filesystem::path& svg_path, const nlohmann::ordered_json& mapping);

// The files of one SVG: its rebuilt document first, then its existing
// companions rendered again. `mapping` is already validated (upper-case
// keys and values). Reads files, writes none.
platform::OutputFiles _one(const std::filesystem::path& svg, const ColourMap& mapping);

namespace detail {

// Keys and values upper-cased, invalid entries dropped, a repeated key
// (once upper-cased) keeping its first position and taking the later value.
ColourMap validated(const ColourMap& mapping);

// Raises ValueError unless `text` is exactly a document this program writes
// for `doc` (what read_svg made of it): our declaration, generator comment
// and root element for its size, a style block of fill classes only, one
// readable path element per shape and nothing else (no other element, no
// transform, no attribute of an editor). Path data must hold only what the
// reader reads (its twelve command letters, numbers) and separators: a
// letter it drops, such as a quadratic, smooth or arc command, is refused.
// CR LF line ends and a missing last line feed are taken as our own file
// after a transfer. Empty documents pass. The message names the reason.
void check_own_svg(std::string_view text, const SvgDocument& doc, const std::filesystem::path& path);

}  // namespace detail

}  // namespace velkin::writers
