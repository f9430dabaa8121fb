#include "writers/svgwriter.h"

#include <charconv>
#include <map>
#include <utility>

#include "core/interrupt.h"

namespace velkin::writers {

namespace {

void append_uint(std::string& out, std::uint64_t v) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

// Writes the number text of `h` hundredths at `p`; returns the end. At most
// 22 characters ("-92233720368547758.08").
char* put_num(char* p, std::int64_t h) {
    // Magnitude through unsigned arithmetic: no overflow even for INT64_MIN.
    const std::uint64_t mag = h < 0 ? 0 - static_cast<std::uint64_t>(h) : static_cast<std::uint64_t>(h);
    if (h < 0) *p++ = '-';
    std::uint64_t ip = mag / 100;
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + ip % 10);
        ip /= 10;
    } while (ip != 0);
    while (n > 0) *p++ = digits[--n];
    const unsigned fp = static_cast<unsigned>(mag % 100);
    if (fp != 0) {
        *p++ = '.';
        *p++ = static_cast<char>('0' + fp / 10);
        if (fp % 10 != 0) *p++ = static_cast<char>('0' + fp % 10);
    }
    return p;
}

void append_num(std::string& out, std::int64_t h) {
    char buf[24];
    out.append(buf, put_num(buf, h));
}

// The token of a command (the letter followed by the joined number texts of
// its values) at `p`; returns the end. At most 1 + 6 * 23 characters.
constexpr std::size_t MAX_TOKEN = 1 + 6 * 23;

char* put_token(char* p, const PathCommand& c) {
    *p++ = c.letter;
    for (int i = 0; i < c.count; ++i) {
        if (i > 0 && c.values[i] >= 0) *p++ = ',';
        p = put_num(p, c.values[i]);
    }
    return p;
}

// Appends the wrapped token stream of the given command lists to `out`.
void append_path_data(std::string& out, std::span<const CommandList> lists, std::size_t wrap) {
    char tok[MAX_TOKEN];
    std::size_t line_len = 0;
    for (const CommandList& cmds : lists) {
        for (const PathCommand& c : cmds) {
            const std::size_t len = static_cast<std::size_t>(put_token(tok, c) - tok);
            if (line_len > 0 && line_len + len > wrap) {
                out += "\n\t\t";
                line_len = 0;
            }
            out.append(tok, len);
            line_len += len;
        }
    }
}

// The command lists of the subpaths that draw, reusing `pool`'s storage;
// returns how many of pool's first entries hold them.
std::size_t drawing_lists(std::span<const Subpath> subpaths, std::vector<CommandList>& pool) {
    std::size_t used = 0;
    for (const Subpath& sp : subpaths) {
        if (used == pool.size()) pool.emplace_back();
        _commands(sp.start, sp.segs, pool[used]);
        if (_draws(pool[used])) ++used;
    }
    return used;
}

std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& ch : out)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return out;
}

}  // namespace

std::string _num(std::int64_t h) {
    std::string out;
    append_num(out, h);
    return out;
}

std::string _join(std::span<const std::string> nums) {
    std::string out;
    for (std::size_t i = 0; i < nums.size(); ++i) {
        if (i > 0 && (nums[i].empty() || nums[i][0] != '-')) out += ',';
        out += nums[i];
    }
    return out;
}

std::string path_data(std::span<const Subpath> subpaths, std::size_t wrap) {
    std::vector<CommandList> pool;
    const std::size_t used = drawing_lists(subpaths, pool);
    std::string out;
    append_path_data(out, std::span<const CommandList>(pool.data(), used), wrap);
    return out;
}

std::vector<Subpath> prune_subpaths(std::span<const Subpath> subpaths) {
    std::vector<Subpath> out;
    CommandList buf;
    for (const Subpath& sp : subpaths) {
        _commands(sp.start, sp.segs, buf);
        if (_draws(buf)) out.push_back(sp);
    }
    return out;
}

std::int64_t count_anchors(std::span<const Subpath> subpaths) {
    std::int64_t n = 0;
    CommandList buf;
    for (const Subpath& sp : subpaths) {
        _commands(sp.start, sp.segs, buf);
        if (_draws(buf)) n += static_cast<std::int64_t>(buf.size()) - 2;
    }
    return n;
}

std::string build_svg(std::span<const SvgShape> shapes, double width, double height, std::string_view generator) {
    std::map<std::pair<std::string, bool>, std::size_t> classes;
    std::string style;  // the style lines, in the order their classes were made
    std::string body;   // the path lines, in shape order
    std::vector<CommandList> pool;

    for (const SvgShape& shape : shapes) {
        core::check_interrupt();  // a drawing of a trace stops with it
        // The same test as prune_subpaths, with each command list made once.
        const std::size_t used = drawing_lists(shape.subpaths, pool);
        if (used == 0) continue;
        const bool evenodd = used >= 2;
        std::string fill = upper_ascii(shape.fill);
        auto key = std::make_pair(std::move(fill), evenodd);
        auto it = classes.find(key);
        if (it == classes.end()) {
            const std::size_t number = classes.size();
            style += "\t.st";
            append_uint(style, number);
            style += '{';
            if (evenodd) style += "fill-rule:evenodd;clip-rule:evenodd;";
            style += "fill:";
            style += key.first;
            style += ";}\n";
            it = classes.emplace(std::move(key), number).first;
        }
        body += "<path class=\"st";
        append_uint(body, it->second);
        body += "\" d=\"";
        append_path_data(body, std::span<const CommandList>(pool.data(), used), 100);
        body += "\"/>\n";
    }

    std::string w, h;
    append_num(w, _q(width));
    append_num(h, _q(height));

    std::string doc;
    doc.reserve(body.size() + style.size() + 400);
    doc += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    doc += "<!-- Generator: ";
    doc += generator;
    doc += " -->\n";
    doc += "<svg version=\"1.1\" id=\"Layer_1\" xmlns=\"http://www.w3.org/2000/svg\" "
           "xmlns:xlink=\"http://www.w3.org/1999/xlink\" x=\"0px\" y=\"0px\"\n";
    doc += "\t viewBox=\"0 0 " + w + ' ' + h + "\" style=\"enable-background:new 0 0 " + w + ' ' + h +
           ";\" xml:space=\"preserve\">\n";
    if (!classes.empty()) {
        doc += "<style type=\"text/css\">\n";
        doc += style;
        doc += "</style>\n";
    }
    doc += body;
    doc += "</svg>\n";
    return doc;
}

}  // namespace velkin::writers
