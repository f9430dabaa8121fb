/*
 * Parses command lines and lays out usage and help text in the manner of Python's argparse.
 * Declared arguments are kept in order, and a flag index maps their spellings, "--no-" forms
 * included, back to them. parse_into walks the words: looks_optional tells options from
 * positionals, resolve finds the argument meant, convert checks its value, and the result lands in
 * a Namespace that subcommand parsers share. Errors, help and version leave by throwing ParseExit,
 * so a caller gets either a complete Namespace or that exception. Arguments, groups and
 * subcommands have to be declared before parsing.
 */
#include "cli/argparse.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "core/errors.h"
#include "core/format.h"

namespace velkin::cli {

namespace {

// The help layout: 80 columns less argparse's margin of two.
constexpr std::size_t WIDTH = 78;
// The furthest column at which help texts start; longer invocations get a line to themselves.
constexpr std::size_t MAX_HELP_POSITION = 24;

// Divides options into those that consume a value and plain switches. A kind not listed here is
// parsed as a switch and shown without a metavar.
bool takes_value(ArgKind k) {
    return k == ArgKind::Text || k == ArgKind::Int || k == ArgKind::Float || k == ArgKind::Choice;
}

// Changes ASCII letters only and ignores the locale; other bytes stay as they are.
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string choices_metavar(const std::vector<std::string>& choices) { return "{" + join(choices, ",") + "}"; }

std::string repr_list(const std::vector<std::string>& choices) {
    std::vector<std::string> q;
    for (const auto& c : choices) q.push_back(core::repr_str(c));
    return join(q, ", ");
}

// Cuts off two characters, so the first flag of a BoolPair has to be a long one: "--icons" gives
// "--no-icons".
std::string off_flag(const std::string& flag) { return "--no-" + flag.substr(2); }

// One row of a help section. The indent counts towards the width when the help column is worked
// out.
struct Entry {
    std::size_t indent;
    std::string invocation;
    std::string help;
};

// Argparse's line breaking of the usage parts.
std::vector<std::string> usage_lines(const std::vector<std::string>& parts, const std::string& indent,
                                     const std::string* prefix, std::size_t text_width) {
    std::vector<std::string> lines;
    std::vector<std::string> line;
    // Starts one short because the first part adds a separating space that is not printed. With
    // the 7 characters of "usage: " it starts at 6, and a 4-letter program name brings it to 11,
    // the true width. The indent must not be empty, or the subtraction would wrap around.
    std::size_t line_len = prefix ? prefix->size() - 1 : indent.size() - 1;
    for (const auto& part : parts) {
        // A part longer than the width still gets a line of its own: an empty line is never
        // flushed, and parts are not broken.
        if (line_len + 1 + part.size() > text_width && !line.empty()) {
            lines.push_back(indent + join(line, " "));
            line.clear();
            line_len = indent.size() - 1;
        }
        line.push_back(part);
        line_len += part.size() + 1;
    }
    if (!line.empty()) lines.push_back(indent + join(line, " "));
    // The first line follows "usage: " directly, so the indent it was given is taken off again.
    if (prefix && !lines.empty()) lines[0] = lines[0].substr(indent.size());
    return lines;
}

}  // namespace

namespace detail {

// The name used in error messages: the flags joined with slashes, such as "-o/--output", or for a
// positional its metavar, else its dest.
std::string argument_name(const Argument& a) {
    if (!a.flags.empty()) {
        std::vector<std::string> f = a.flags;
        if (a.kind == ArgKind::BoolPair) f.push_back(off_flag(a.flags.front()));
        return join(f, "/");
    }
    return a.metavar.empty() ? a.dest : a.metavar;
}

// Spells a default as Python would print it (None, True, False), for the place holder in help
// texts.
std::string default_text(const core::Value& v) {
    if (v.is_none()) return "None";
    if (v.is_bool()) return std::get<bool>(v.v) ? "True" : "False";
    if (v.is_int()) return core::format_int(std::get<std::int64_t>(v.v));
    if (v.is_double()) return core::format_repr(std::get<double>(v.v));
    if (v.is_text()) return std::get<std::string>(v.v);
    return v.describe();
}

// Runs of white space, line breaks included, collapse to one space, so the source layout of a text
// does not show. Widths are counted in bytes, and a word longer than the width stays whole on its
// own line.
std::vector<std::string> wrap_words(const std::string& text, std::size_t width) {
    std::vector<std::string> words;
    std::string cur;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            // The clear after the move is needed: a moved-from string has no guaranteed content.
            if (!cur.empty()) words.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) words.push_back(std::move(cur));
    std::vector<std::string> lines;
    std::string line;
    for (const auto& w : words) {
        if (!line.empty() && line.size() + 1 + w.size() > width) {
            lines.push_back(std::move(line));
            line.clear();
        }
        if (!line.empty()) line += ' ';
        line += w;
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

bool is_negative_number(const std::string& a) {
    if (a.size() < 2 || a[0] != '-') return false;
    const char c = a[1];
    // The second character must be a digit or a point, which keeps words such as "-inf" from
    // counting as numbers whatever parse_double accepts. "-5" and "-.5" go on to the parse.
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
    try {
        core::parse_double(a);
        return true;
    } catch (const core::ValueError&) {
        return false;
    }
}

}  // namespace detail

const core::Value& Namespace::get(const std::string& dest) const {
    // A static None lets an absent name be answered by reference, so callers need no separate test
    // for it.
    static const core::Value none;
    auto it = values_.find(dest);
    return it == values_.end() ? none : it->second;
}

std::string Namespace::text(const std::string& dest, const std::string& fallback) const {
    const core::Value& v = get(dest);
    // A value of another type gives the fallback as well; nothing is converted to text.
    return v.is_text() ? std::get<std::string>(v.v) : fallback;
}

std::optional<std::string> Namespace::optional_text(const std::string& dest) const {
    const core::Value& v = get(dest);
    if (v.is_text()) return std::get<std::string>(v.v);
    return std::nullopt;
}

std::int64_t Namespace::integer(const std::string& dest, std::int64_t fallback) const {
    const core::Value& v = get(dest);
    return v.is_int() ? std::get<std::int64_t>(v.v) : fallback;
}

double Namespace::number(const std::string& dest, double fallback) const {
    const core::Value& v = get(dest);
    if (v.is_double()) return std::get<double>(v.v);
    // Integers are accepted too, so a default declared as 2 works for a floating-point option.
    if (v.is_int()) return static_cast<double>(std::get<std::int64_t>(v.v));
    return fallback;
}

bool Namespace::flag(const std::string& dest) const { return get(dest).truthy(); }

std::vector<std::string> Namespace::texts(const std::string& dest) const {
    std::vector<std::string> out;
    const core::Value& v = get(dest);
    if (v.is_list())
        for (const auto& e : std::get<core::ValueList>(v.v))
            if (e.is_text()) out.push_back(std::get<std::string>(e.v));
    return out;
}

// The two initial titles fix group 0 for positionals and group 1 for options, which format_help
// relies on for arguments without a group.
ArgumentParser::ArgumentParser(std::string prog, std::string description, bool add_help)
    : prog_(std::move(prog)), description_(std::move(description)), group_titles_{"positional arguments", "options"} {
    if (add_help) {
        Argument h;
        h.flags = {"-h", "--help"};
        h.dest = "help";
        h.kind = ArgKind::Help;
        h.help = "show this help message and exit";
        add_argument(std::move(h));
    }
}

int ArgumentParser::add_group(std::string title) {
    group_titles_.push_back(std::move(title));
    // The index of the new title, to be stored in Argument::group.
    return static_cast<int>(group_titles_.size()) - 1;
}

Argument& ArgumentParser::add_argument(Argument a) {
    const std::size_t index = args_.size();
    // The index is built here from the flags as passed, so flags changed later through the
    // returned reference are not found by it. A flag declared twice points to the later argument.
    for (const auto& f : a.flags) flag_index_[f] = {index, false};
    if (a.kind == ArgKind::BoolPair && !a.flags.empty()) flag_index_[off_flag(a.flags.front())] = {index, true};
    // Without this a switch that was not given would read as None instead of False.
    if (a.kind == ArgKind::StoreTrue && a.default_value.is_none()) a.default_value = false;
    args_.push_back(std::move(a));
    return args_.back();
}

void ArgumentParser::add_subcommands(std::string dest) { sub_dest_ = std::move(dest); }

ArgumentParser& ArgumentParser::add_subcommand(const std::string& name, std::string help) {
    // The child's program name includes the parent's, so its usage shows the full command. It sits
    // behind a unique_ptr, which keeps the returned reference valid while more subcommands are
    // added.
    subs_.push_back(Sub{name, std::move(help), std::make_unique<ArgumentParser>(prog_ + " " + name)});
    return *subs_.back().parser;
}

// Does not return: it throws status 2 with the usage and the message. convert and parse_into
// depend on that, having no path of their own after a call.
void ArgumentParser::error(const std::string& message) const {
    throw ParseExit(2, "", format_usage() + prog_ + ": error: " + message + "\n");
}

// Decides whether a word is an option. The order matters: declared flags, "=" forms, long prefixes
// and attached short values are tried before the number test, so "-5" is a value unless a flag
// begins that way. A lone "-" and an undeclared word with a space in it are positionals. Other
// words with a dash count as options, though unknown, so that they are reported rather than taken
// as file names.
bool ArgumentParser::looks_optional(const std::string& a) const {
    if (a.empty() || a[0] != '-') return false;
    if (flag_index_.count(a)) return true;
    if (a.size() == 1) return false;
    const auto eq = a.find('=');
    if (eq != std::string::npos && flag_index_.count(a.substr(0, eq))) return true;
    if (a.rfind("--", 0) == 0) {
        const std::string key = a.substr(0, eq);
        for (const auto& [flag, where] : flag_index_)
            if (flag.rfind("--", 0) == 0 && flag.rfind(key, 0) == 0) return true;
    } else if (flag_index_.count(a.substr(0, 2))) {
        return true;
    }
    if (detail::is_negative_number(a)) return false;
    if (a.find(' ') != std::string::npos) return false;
    return true;
}

// Tries the exact flag, then "flag=value", then a unique prefix of a long flag, then a short flag
// with text attached. If "--format" is the one flag beginning with "--for", "--for=svg" gives that
// flag with the value "svg"; "-w4" gives "-w" with "4". Nothing is returned for an unknown option.
std::optional<ArgumentParser::Resolved> ArgumentParser::resolve(const std::string& a) const {
    auto make = [this](const std::string& flag, std::optional<std::string> value) {
        const auto& [index, off] = flag_index_.at(flag);
        return Resolved{&args_[index], flag, std::move(value), off};
    };
    // An exact match wins before prefixes are looked at, so "--out" stays usable beside
    // "--output".
    if (flag_index_.count(a)) return make(a, std::nullopt);
    const auto eq = a.find('=');
    if (eq != std::string::npos && flag_index_.count(a.substr(0, eq))) return make(a.substr(0, eq), a.substr(eq + 1));
    if (a.rfind("--", 0) == 0) {
        const std::string key = a.substr(0, eq);
        std::vector<std::string> found;
        // Goes through the arguments rather than the index so that an ambiguity message names the
        // flags in declared order.
        for (const auto& arg : args_) {
            std::vector<std::string> flags = arg.flags;
            if (arg.kind == ArgKind::BoolPair && !flags.empty()) flags.push_back(off_flag(flags.front()));
            for (const auto& f : flags)
                if (f.rfind("--", 0) == 0 && f.rfind(key, 0) == 0) found.push_back(f);
        }
        if (found.size() > 1) error("ambiguous option: " + key + " could match " + join(found, ", "));
        if (found.size() == 1) {
            std::optional<std::string> value;
            if (eq != std::string::npos) value = a.substr(eq + 1);
            return make(found.front(), value);
        }
        return std::nullopt;
    }
    if (a.size() > 2 && flag_index_.count(a.substr(0, 2))) return make(a.substr(0, 2), a.substr(2));
    return std::nullopt;
}

// Turns the text of an option into its typed value or ends in error(). Positionals do not pass
// through here; parse_into stores them as plain text.
core::Value ArgumentParser::convert(const Argument& arg, const std::string& text) const {
    const std::string name = "argument " + detail::argument_name(arg) + ": ";
    switch (arg.kind) {
    case ArgKind::Int:
        try {
            return core::Value(core::parse_int64(text));
        } catch (const core::ValueError&) {
            // error() throws, so this case does not run on into the next one.
            error(name + "invalid int value: " + core::repr_str(text));
        }
    case ArgKind::Float: {
        double v = 0.0;
        try {
            v = core::parse_double(text);
        } catch (const core::ValueError&) {
            error(name + "invalid float value: " + core::repr_str(text));
        }
        // Infinities and NaN can get through the number parser; arguments marked finite refuse
        // them with the same message as a malformed number.
        if (arg.finite && !std::isfinite(v)) error(name + "invalid float value: " + core::repr_str(text));
        return core::Value(v);
    }
    case ArgKind::Choice:
        if (std::find(arg.choices.begin(), arg.choices.end(), text) == arg.choices.end())
            error(name + "invalid choice: " + core::repr_str(text) + " (choose from " + repr_list(arg.choices) + ")");
        return core::Value(text);
    default:
        return core::Value(text);
    }
}

// The strict form: whatever parse_known would hand back as left over is an error here.
Namespace ArgumentParser::parse(const std::vector<std::string>& args) const {
    std::vector<std::string> extras;
    Namespace ns = parse_known(args, extras);
    if (!extras.empty()) error("unrecognized arguments: " + join(extras, " "));
    return ns;
}

Namespace ArgumentParser::parse_known(const std::vector<std::string>& args, std::vector<std::string>& extras) const {
    Namespace ns;
    parse_into(args, 0, ns, extras);
    return ns;
}

void ArgumentParser::parse_into(const std::vector<std::string>& args, std::size_t from, Namespace& ns,
                                std::vector<std::string>& extras) const {
    for (const auto& a : args_)
        if (a.kind != ArgKind::Help && a.kind != ArgKind::Version && !ns.has(a.dest)) ns.set(a.dest, a.default_value);

    // Records the options really given; the Namespace cannot tell, since it already holds the
    // defaults.
    std::set<std::string> seen;
    std::vector<std::string> positionals;
    bool only_positional = false;
    bool sub_taken = false;
    std::size_t i = from;
    const std::size_t n = args.size();
    while (i < n) {
        const std::string& a = args[i];
        // The first "--" is dropped and makes the rest positional; a second one is then an
        // ordinary positional.
        if (!only_positional && a == "--") {
            only_positional = true;
            ++i;
            continue;
        }
        if (only_positional || !looks_optional(a)) {
            // With subcommands, the first positional word must name one, and the words after it
            // belong to that parser. The parent's own options therefore have to come before the
            // name, and it collects no positionals itself.
            if (!subs_.empty()) {
                auto it = std::find_if(subs_.begin(), subs_.end(), [&](const Sub& s) { return s.name == a; });
                if (it == subs_.end()) {
                    std::vector<std::string> names;
                    for (const auto& s : subs_) names.push_back(s.name);
                    error("argument " + sub_dest_ + ": invalid choice: " + core::repr_str(a) + " (choose from " +
                          repr_list(names) + ")");
                }
                ns.set(sub_dest_, a);
                it->parser->parse_into(args, i + 1, ns, extras);
                sub_taken = true;
                break;
            }
            positionals.push_back(a);
            ++i;
            continue;
        }
        std::optional<Resolved> r = resolve(a);
        // Unknown options are collected rather than refused, which lets parse_known return them. A
        // value written after one as a separate word is treated as a positional.
        if (!r) {
            extras.push_back(a);
            ++i;
            continue;
        }
        ++i;
        // Single-dash flags may be run together ("-rw4"): handle each in turn.
        for (;;) {
            const Argument& arg = *r->arg;
            // True for text run onto a short flag, as in "-rw4", and false for "--flag=value" and
            // "-r=1". Only attached text may be read as further flags.
            const bool attached = r->value && a.rfind("--", 0) != 0 && a.find('=') != 2;
            // Thrown on the spot, so help and version work even when required arguments are absent
            // or later words are wrong.
            if (arg.kind == ArgKind::Help) throw ParseExit(0, format_help(), "");
            if (arg.kind == ArgKind::Version) throw ParseExit(0, arg.version_text + "\n", "");
            if (takes_value(arg.kind)) {
                std::string text;
                if (r->value) {
                    // An attached value is taken as it is, even empty ("--out=") or with a leading
                    // dash. A separate word is refused if it looks like an option, so such a value
                    // needs the "=" form.
                    text = *r->value;
                } else if (i < n && args[i] != "--" && !looks_optional(args[i])) {
                    text = args[i++];
                } else {
                    error("argument " + detail::argument_name(arg) + ": expected one argument");
                }
                ns.set(arg.dest, convert(arg, text));
                seen.insert(arg.dest);
                break;
            }
            ns.set(arg.dest, core::Value(!r->off));
            seen.insert(arg.dest);
            if (!r->value) break;
            if (attached && !r->value->empty()) {
                // For "-rw4", where "-r" is a switch and "-w" takes a value, the first turn sets
                // "-r" with "w4" left. This makes "-w" the next flag with "4" left, which the
                // second turn takes as its value.
                const std::string next = "-" + r->value->substr(0, 1);
                if (flag_index_.count(next)) {
                    const auto& [index, off] = flag_index_.at(next);
                    std::optional<std::string> rest;
                    if (r->value->size() > 1) rest = r->value->substr(1);
                    r = Resolved{&args_[index], next, rest, off};
                    continue;
                }
            }
            error("argument " + detail::argument_name(arg) + ": ignored explicit argument " + core::repr_str(*r->value));
        }
    }

    std::vector<std::string> missing;
    // Positionals are handed out in declared order. One marked one_or_more takes all that remain,
    // so it has to be the last declared: one after it would be reported as missing.
    std::size_t p = 0;
    for (const auto& arg : args_) {
        if (!arg.flags.empty()) {
            if (arg.required && !seen.count(arg.dest)) missing.push_back(detail::argument_name(arg));
            continue;
        }
        if (p >= positionals.size()) {
            missing.push_back(detail::argument_name(arg));
            continue;
        }
        if (arg.one_or_more) {
            core::ValueList list;
            for (; p < positionals.size(); ++p) list.emplace_back(positionals[p]);
            ns.set(arg.dest, core::Value(std::move(list)));
        } else {
            ns.set(arg.dest, core::Value(positionals[p++]));
        }
    }
    if (!subs_.empty() && !sub_taken) missing.push_back(sub_dest_);
    if (!missing.empty()) error("the following arguments are required: " + join(missing, ", "));
    // Surplus positionals join the extras after any unknown options. With two declared and "a b c"
    // given, "c" ends up here.
    for (; p < positionals.size(); ++p) extras.push_back(positionals[p]);
}

// The left column of the help. Options with a value repeat the metavar after each flag, as in "-w
// N, --workers N"; without a metavar, choices show their list and other kinds the dest in
// capitals.
std::string ArgumentParser::invocation(const Argument& a) const {
    if (a.flags.empty()) return a.metavar.empty() ? a.dest : a.metavar;
    if (!takes_value(a.kind)) {
        std::vector<std::string> f = a.flags;
        if (a.kind == ArgKind::BoolPair) f.push_back(off_flag(a.flags.front()));
        return join(f, ", ");
    }
    const std::string mv =
        !a.metavar.empty() ? a.metavar : (a.kind == ArgKind::Choice ? choices_metavar(a.choices) : upper(a.dest));
    std::vector<std::string> parts;
    for (const auto& f : a.flags) parts.push_back(f + " " + mv);
    return join(parts, ", ");
}

std::string ArgumentParser::expand_help(const Argument& a) const {
    std::string h = a.help;
    const std::string key = "%(default)s";
    for (std::size_t at = h.find(key); at != std::string::npos; at = h.find(key, at)) {
        const std::string d = detail::default_text(a.default_value);
        h.replace(at, key.size(), d);
        // Steps over the inserted text. A default that itself contained the place holder would
        // otherwise be expanded again without end.
        at += d.size();
    }
    return h;
}

// The usage without its "usage: " prefix, though the prefix is counted in the widths. Options come
// before positionals whatever order they were declared in, by their first flag only, with brackets
// around those that are not required.
std::string ArgumentParser::usage_body() const {
    std::vector<std::string> opt_parts, pos_parts;
    for (const auto& a : args_) {
        if (a.flags.empty()) {
            const std::string mv = a.metavar.empty() ? a.dest : a.metavar;
            pos_parts.push_back(a.one_or_more ? mv + " [" + mv + " ...]" : mv);
            continue;
        }
        std::string part;
        if (a.kind == ArgKind::BoolPair)
            part = a.flags.front() + " | " + off_flag(a.flags.front());
        else if (!takes_value(a.kind))
            part = a.flags.front();
        else
            part = a.flags.front() + " " +
                   (!a.metavar.empty() ? a.metavar
                                       : (a.kind == ArgKind::Choice ? choices_metavar(a.choices) : upper(a.dest)));
        opt_parts.push_back(a.required ? part : "[" + part + "]");
    }
    if (!subs_.empty()) {
        std::vector<std::string> names;
        for (const auto& s : subs_) names.push_back(s.name);
        pos_parts.push_back(choices_metavar(names) + " ...");
    }
    std::vector<std::string> all = opt_parts;
    all.insert(all.end(), pos_parts.begin(), pos_parts.end());
    const std::string prefix = "usage: ";
    std::string usage = prog_;
    if (!all.empty()) usage += " " + join(all, " ");
    if (prefix.size() + usage.size() <= WIDTH) return usage;

    std::vector<std::string> lines;
    // 0.75 of 78 is 58.5, so a program name of up to 51 characters has the parts lined up behind
    // it. A longer one stands alone on the first line, with the parts below indented by 7.
    if (static_cast<double>(prefix.size() + prog_.size()) <= 0.75 * static_cast<double>(WIDTH)) {
        const std::string indent(prefix.size() + prog_.size() + 1, ' ');
        if (!opt_parts.empty()) {
            std::vector<std::string> first = {prog_};
            first.insert(first.end(), opt_parts.begin(), opt_parts.end());
            lines = usage_lines(first, indent, &prefix, WIDTH);
            // Wrapped separately so that the positionals start on a line of their own.
            auto more = usage_lines(pos_parts, indent, nullptr, WIDTH);
            lines.insert(lines.end(), more.begin(), more.end());
        } else {
            std::vector<std::string> first = {prog_};
            first.insert(first.end(), pos_parts.begin(), pos_parts.end());
            lines = usage_lines(first, indent, &prefix, WIDTH);
        }
    } else {
        const std::string indent(prefix.size(), ' ');
        lines = usage_lines(all, indent, nullptr, WIDTH);
        lines.insert(lines.begin(), prog_);
    }
    return join(lines, "\n");
}

std::string ArgumentParser::format_usage() const { return "usage: " + usage_body() + "\n"; }

std::string ArgumentParser::format_help() const {
    // Sections in group order, each with its entries.
    std::vector<std::vector<Entry>> sections(group_titles_.size());
    for (const auto& a : args_) {
        // A negative group means the default section. Other numbers must come from add_group,
        // because they index sections directly.
        const int g = a.group >= 0 ? a.group : (a.flags.empty() ? 0 : 1);
        sections[static_cast<std::size_t>(g)].push_back(Entry{2, invocation(a), expand_help(a)});
    }
    if (!subs_.empty()) {
        std::vector<std::string> names;
        for (const auto& s : subs_) names.push_back(s.name);
        sections[0].push_back(Entry{2, choices_metavar(names), ""});
        for (const auto& s : subs_) sections[0].push_back(Entry{4, s.name, s.help});
    }
    std::size_t longest = 0;
    for (const auto& sec : sections)
        for (const auto& e : sec) longest = std::max(longest, e.invocation.size() + e.indent);
    // If the longest entry is "-h, --help", 10 characters plus an indent of 2, the help starts at
    // column 14. Longer entries push it no further than 24.
    const std::size_t help_position = std::min(longest + 2, MAX_HELP_POSITION);
    const std::size_t help_width = std::max<std::size_t>(WIDTH - help_position, 11);

    std::vector<std::string> blocks;
    blocks.push_back("usage: " + usage_body());
    if (!description_.empty()) blocks.push_back(join(detail::wrap_words(description_, WIDTH), "\n"));
    for (std::size_t g = 0; g < sections.size(); ++g) {
        if (sections[g].empty()) continue;
        std::string block = group_titles_[g] + ":";
        for (const auto& e : sections[g]) {
            const std::string pad(e.indent, ' ');
            block += "\n";
            if (e.help.empty()) {
                block += pad + e.invocation;
                continue;
            }
            // Leaves at least two spaces before the help. At column 24 with an indent of 2, an
            // invocation of 20 characters shares its line with the help; one of 21 has the help
            // start on the next line.
            const std::size_t action_width = help_position - e.indent - 2;
            const auto lines = detail::wrap_words(e.help, help_width);
            if (e.invocation.size() <= action_width) {
                std::string head = pad + e.invocation;
                head.resize(help_position, ' ');
                // A help text of nothing but white space wraps to no lines, hence the test before
                // front().
                block += head + (lines.empty() ? "" : lines.front());
            } else {
                block += pad + e.invocation;
                if (!lines.empty()) block += "\n" + std::string(help_position, ' ') + lines.front();
            }
            for (std::size_t k = 1; k < lines.size(); ++k) block += "\n" + std::string(help_position, ' ') + lines[k];
        }
        blocks.push_back(std::move(block));
    }
    if (!epilog_.empty()) blocks.push_back(join(detail::wrap_words(epilog_, WIDTH), "\n"));
    return join(blocks, "\n\n") + "\n";
}

}  // namespace velkin::cli
