/*
 * Replaces fill colours in a saved SVG, in the icon SVGs of its folder and in the EPS and JPEG
 * files beside them. Each SVG is read into shapes, checked to have exactly the layout build_svg
 * produces, recoloured and built anew, because rebuilding would lose anything the shapes do not
 * hold. recolor cleans the mapping first, then lets _one prepare each SVG with its companions. New
 * contents are gathered in memory and handed to _write_all in one call at the end, so a file
 * refused by the check stops the job before anything is written.
 */
#include "writers/recolor.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "writers/extras.h"
#include "writers/svgwriter.h"

namespace velkin::writers {

namespace fs = std::filesystem;

namespace {

// These pieces are compared byte for byte with the document, so they must change together with the
// layout build_svg writes; otherwise the program's own files would be refused.
constexpr std::string_view STYLE_OPEN = "<style type=\"text/css\">\n";
constexpr std::string_view STYLE_CLOSE = "</style>\n";
constexpr std::string_view EVENODD = "fill-rule:evenodd;clip-rule:evenodd;";
constexpr std::string_view PATH_OPEN = "<path class=\"st";
constexpr std::string_view DOC_CLOSE = "</svg>\n";

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Changes ASCII letters only, independent of the locale.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
}

// The name's last suffix as output naming uses it ("" for "a", ".a" or "a.").
std::string name_suffix(const std::string& name) {
    const std::size_t i = name.rfind('.');
    if (i == std::string::npos || i == 0 || i + 1 >= name.size()) return "";
    return name.substr(i);
}

// Drops only the last suffix: "logo.v2.svg" gives "logo.v2".
std::string name_stem(const fs::path& p) {
    const std::string name = p.filename().string();
    return name.substr(0, name.size() - name_suffix(name).size());
}

fs::path with_format(const fs::path& p, const char* format) {
    fs::path out = p;
    out.replace_filename(name_stem(p) + "." + format);
    return out;
}

// The error_code overload does not throw; a path that cannot be examined counts as absent.
bool file_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// A sequential reader of the document's own layout.
class Cursor {
public:
    // Holds a view, not a copy, so the text must outlive the cursor.
    explicit Cursor(std::string_view text) : t_(text) {}
    // The position moves only on a full match, so callers can try one alternative after another
    // from the same place. Near the end substr returns a shorter piece, which simply fails to
    // match.
    bool eat(std::string_view s) {
        if (t_.substr(pos_, s.size()) != s) return false;
        pos_ += s.size();
        return true;
    }
    bool digits() {
        const std::size_t b = pos_;
        while (pos_ < t_.size() && t_[pos_] >= '0' && t_[pos_] <= '9') ++pos_;
        return pos_ > b;
    }
    // Checks all six characters before moving, so a failure leaves the position where it was.
    bool hex6() {
        if (t_.size() - pos_ < 6) return false;
        for (std::size_t i = 0; i < 6; ++i)
            if (!is_hex_digit(t_[pos_ + i])) return false;
        pos_ += 6;
        return true;
    }
    // Up to (not over) the next '"'; false when there is none.
    bool until_quote() {
        const std::size_t q = t_.find('"', pos_);
        if (q == std::string_view::npos) return false;
        pos_ = q;
        return true;
    }
    bool at_end() const { return pos_ == t_.size(); }
    std::size_t pos() const { return pos_; }
    void reset(std::size_t p) { pos_ = p; }

private:
    std::string_view t_;
    std::size_t pos_ = 0;
};

// Our document as it was written, undoing what moving a file between systems
// may do to it without changing it: CR LF line ends (also inside a wrapped
// path) and a lost last line feed.
std::string as_written(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 1);
    // Only a CR directly before an LF is dropped; a lone CR stays and is judged by the later
    // checks. "a\r\nb" becomes "a\nb\n" once the last line feed is restored.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    if (out.empty() || out.back() != '\n') out += '\n';
    return out;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The twelve letters the reader takes as commands.
bool is_command(char c) { return std::string_view("MmCcLlHhVvZz").find(c) != std::string_view::npos; }

// What the reader skips between tokens without changing the drawing.
bool is_separator(char c) {
    // A plus sign is listed because number tokens take no leading plus. One inside an exponent
    // never gets here, since number_length consumes it.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ',' || c == '+';
}

// The length of the reader's number token at `i` (0 when there is none):
// -?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?, in the ASCII digits this program writes.
std::size_t number_length(std::string_view d, std::size_t i) {
    // "-.5e-3" gives 6. "1.5.5" gives 3, and the rest is then read as a second number, ".5".
    std::size_t p = i;
    if (p < d.size() && d[p] == '-') ++p;
    if (p < d.size() && is_ascii_digit(d[p])) {
        while (p < d.size() && is_ascii_digit(d[p])) ++p;
        if (p < d.size() && d[p] == '.') ++p;
        while (p < d.size() && is_ascii_digit(d[p])) ++p;
    } else if (p + 1 < d.size() && d[p] == '.' && is_ascii_digit(d[p + 1])) {
        ++p;
        while (p < d.size() && is_ascii_digit(d[p])) ++p;
    } else {
        return 0;
    }
    if (p < d.size() && (d[p] == 'e' || d[p] == 'E')) {
        // q runs ahead on trial, and p follows only if a digit comes after the sign. "2e" thus has
        // length 1, and its "e" is left for first_unread to report.
        std::size_t q = p + 1;
        if (q < d.size() && (d[q] == '-' || d[q] == '+')) ++q;
        if (q < d.size() && is_ascii_digit(d[q])) {
            while (q < d.size() && is_ascii_digit(d[q])) ++q;
            p = q;
        }
    }
    return p - i;
}

// The position of the first character of path data that the reader would
// drop (a curve or arc letter whose numbers it would read as more of the
// command before: the rewrite would flatten that curve), or npos when all of
// it is tokens and separators.
std::size_t first_unread(std::string_view d) {
    // Every pass moves on by at least one character or returns, so the loop ends. For "M0 0A5 5"
    // the result is 4, the position of the "A".
    std::size_t i = 0;
    while (i < d.size()) {
        if (is_command(d[i]) || is_separator(d[i])) {
            ++i;
            continue;
        }
        const std::size_t n = number_length(d, i);
        if (n == 0) return i;
        i += n;
    }
    return std::string_view::npos;
}

// The message promises that the file is left alone, so this may only be called before anything is
// written.
[[noreturn]] void foreign(const fs::path& path, const std::string& why) {
    throw core::ValueError("'" + path.string() + "' is not a drawing written by this program (" + why +
                           "): it is left as it is");
}

// The colour mapping as it arrives in a request, checked as Python's
// regular-expression match would check it.
std::string python_type(const nlohmann::ordered_json& v) {
    if (v.is_null()) return "NoneType";
    if (v.is_boolean()) return "bool";
    // Must be asked before is_number, which is true for integers as well.
    if (v.is_number_integer()) return "int";
    if (v.is_number()) return "float";
    if (v.is_array()) return "list";
    if (v.is_object()) return "dict";
    return "str";
}

}  // namespace

// Exactly "#" and six digits in either case; the short form "#FFF" is refused.
bool is_hex_colour(std::string_view text) {
    if (text.size() != 7 || text[0] != '#') return false;
    return std::all_of(text.begin() + 1, text.end(), is_hex_digit);
}

namespace detail {

// Pairs that are not two full colours are dropped silently. Keys are upper-cased, so "#ff0000" and
// "#FF0000" are one entry: the later value wins but keeps the earlier place.
ColourMap validated(const ColourMap& mapping) {
    ColourMap out;
    for (const auto& [key, value] : mapping) {
        if (!is_hex_colour(key) || !is_hex_colour(value)) continue;
        std::string k = upper(key);
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == k; });
        if (it != out.end())
            it->second = upper(value);
        else
            out.emplace_back(std::move(k), upper(value));
    }
    return out;
}

// Walks the text once from start to end: header, optional style block, paths, closing tag.
// Whatever does not fit the next expected piece raises through foreign, so returning normally
// means the whole text was accounted for.
void check_own_svg(std::string_view given, const SvgDocument& doc, const fs::path& path) {
    const std::string written = as_written(given);
    const std::string_view text = written;
    const std::string comment = "<!-- Generator: " + std::string(GENERATOR) + " -->\n";
    if (text.find(comment) == std::string_view::npos) foreign(path, "no generator comment of ours");
    // Searched in the whole text ahead of the walk, which would refuse it too but with a less
    // telling reason.
    if (text.find("transform") != std::string_view::npos) foreign(path, "it holds a transform");

    // Declaration, comment and root element exactly as written for this size.
    const std::string empty = build_svg({}, doc.width, doc.height);
    // Built without shapes, the document is the header followed directly by the closing tag.
    // Cutting the tag off leaves the exact opening that a drawing of this size must have.
    const std::string_view header = std::string_view(empty).substr(0, empty.size() - DOC_CLOSE.size());
    Cursor c(text);
    if (!c.eat(header)) foreign(path, "its header or root element was changed");

    if (c.eat(STYLE_OPEN)) {
        while (!c.eat(STYLE_CLOSE)) {
            // Accepts one line such as "\t.st0{fill:#FF0000;}\n". The comma expression makes the
            // even-odd part optional. At the end of the text the first eat fails, so an unclosed
            // block raises instead of looping.
            const bool rule = c.eat("\t.st") && c.digits() && c.eat("{") && (c.eat(EVENODD), true) &&
                              c.eat("fill:#") && c.hex6() && c.eat(";}\n");
            if (!rule) foreign(path, "its style block holds more than fill classes");
        }
    }

    std::size_t paths = 0;
    while (c.eat(PATH_OPEN)) {
        if (!(c.digits() && c.eat("\" d=\""))) foreign(path, "a path element it cannot read");
        const std::size_t data = c.pos();
        if (!c.until_quote()) foreign(path, "a path element it cannot read");
        // The data between the quotes, without them; the cursor still stands on the closing quote,
        // which the next eat takes.
        const std::string_view d = text.substr(data, c.pos() - data);
        if (!c.eat("\"/>\n")) foreign(path, "a path element it cannot read");
        const std::size_t bad = first_unread(d);
        if (bad != std::string_view::npos)
            foreign(path, is_ascii_letter(d[bad]) ? "a path command it cannot read ('" + std::string(1, d[bad]) + "')"
                                                  : std::string("path data it cannot read"));
        ++paths;
    }
    // Saved before the next eat moves the cursor, so the message can tell what stopped the path
    // loop.
    const std::string_view rest = text.substr(c.pos());
    if (!c.eat(DOC_CLOSE) || !c.at_end()) {
        foreign(path, rest.starts_with("<path")     ? "a path element it cannot read"
                      : rest.starts_with("</svg>") ? "text after its root element"
                                                   : "it holds other elements");
    }
    // Every path element must have become a shape: one whose class has no
    // fill, or whose data reads as nothing, would be lost on rewriting.
    if (paths != doc.shapes.size()) foreign(path, "a path element it cannot read");
}

}  // namespace detail

// Returns the new contents without writing them: the SVG first, then what _extras makes for the
// companions.
platform::OutputFiles _one(const fs::path& svg, const ColourMap& mapping) {
    const std::string text = read_text_utf8(svg);
    SvgDocument doc = read_svg(text);
    detail::check_own_svg(text, doc, svg);

    for (SvgShape& shape : doc.shapes) {
        // The keys from validated are upper case, so the fill must be too before comparing.
        const std::string key = upper(shape.fill);
        for (const auto& [from, to] : mapping)
            if (from == key) {
                shape.fill = to;
                // Each shape is mapped at most once, so pairs do not chain: with red to blue and
                // blue to red, the two colours swap.
                break;
            }
    }

    const std::string rebuilt = build_svg(doc.shapes, doc.width, doc.height);
    platform::OutputFiles files;
    files.emplace_back(svg, std::vector<std::uint8_t>(rebuilt.begin(), rebuilt.end()));

    OutputPaths paths{{"svg", svg}};
    // Only companions already on disk are listed: next to "logo.svg", a lone "logo.eps" is redone
    // and no JPEG is asked for.
    for (const char* format : {"eps", "jpg"}) {
        const fs::path companion = with_format(svg, format);
        if (file_exists(companion)) paths.emplace_back(format, companion);
    }
    for (auto& entry : _extras(doc.shapes, doc.width, doc.height, name_stem(svg), paths))
        files.push_back(std::move(entry));
    return files;
}

std::int64_t recolor(const fs::path& svg_path, const ColourMap& mapping) {
    const ColourMap valid = detail::validated(mapping);
    // Returns before the file is opened, so without a usable pair not even a missing SVG raises.
    if (valid.empty()) return 0;

    platform::OutputFiles files = _one(svg_path, valid);

    const std::string stem = name_stem(svg_path);
    const fs::path folder = svg_path.parent_path() / (stem + ICON_FOLDER);
    std::error_code ec;
    if (fs::is_directory(folder, ec)) {
        const std::string prefix = stem + "_";
        std::vector<fs::path> icons;
        // ec ends the loop if opening or advancing the listing fails, and the check after the loop
        // then raises. Without that check, a listing cut short would leave some icons in the old
        // colours unnoticed.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // The length must have room for both prefix and suffix. For "logo" it takes
            // "logo_1.svg" but not "logo.svg" or "logo_1.SVG".
            if (name.size() < prefix.size() + 4 || !name.starts_with(prefix) || !name.ends_with(".svg")) continue;
            // A separate code, so that one entry whose type cannot be read is passed over without
            // ending the listing.
            std::error_code fec;
            if (it->is_regular_file(fec)) icons.push_back(it->path());
        }
        if (ec) throw core::OSError("[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": '" +
                                    folder.string() + "'");
        // Directory order is unspecified; sorting makes the order of work and of the output list
        // repeatable.
        std::sort(icons.begin(), icons.end(),
                  [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
        for (const fs::path& icon : icons) {
            for (auto& [p, bytes] : _one(icon, valid)) {
                // Keeps each path in the list once: if an icon yields a path already present, its
                // newer contents replace the old in place.
                auto at = std::find_if(files.begin(), files.end(), [&](const auto& e) { return e.first == p; });
                if (at != files.end())
                    at->second = std::move(bytes);
                else
                    files.emplace_back(p, std::move(bytes));
            }
        }
    }

    platform::_write_all(files);
    // Counts files handed over for writing, companions included, not changed fills; a file in
    // which no colour matched counts too.
    return static_cast<std::int64_t>(files.size());
}

std::int64_t recolor(const fs::path& svg_path, const nlohmann::ordered_json& mapping) {
    if (!mapping.is_object())
        throw core::TypeError("the colour mapping must be an object, not " + python_type(mapping));
    ColourMap entries;
    for (auto it = mapping.begin(); it != mapping.end(); ++it) {
        // A key that is no colour is skipped before its value is looked at: {"x": 5} passes,
        // {"#FF0000": 5} raises. A string value that is no colour, such as "red", passes here and
        // is dropped by validated.
        if (!is_hex_colour(it.key())) continue;
        if (!it.value().is_string())
            throw core::TypeError("expected string or bytes-like object, got '" + python_type(it.value()) + "'");
        entries.emplace_back(it.key(), it.value().get<std::string>());
    }
    return recolor(svg_path, entries);
}

}  // namespace velkin::writers
