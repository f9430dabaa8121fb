// A small command-line parser in the manner of Python's argparse: long and
// short options (with "=value", attached values and unique abbreviations of
// long names), typed values, choices, on/off pairs, positionals, argument
// groups, one level of subcommands, help and usage output, and its usage
// errors. The parser never prints: help, version and errors come back as a
// ParseExit carrying the texts and the exit status.
#pragma once

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/value.h"

namespace velkin::cli {

// Ends parsing: the help or version text (status 0, on standard output) or
// a usage error (status 2, on standard error).
class ParseExit : public std::exception {
public:
    ParseExit(int status, std::string out, std::string err)
        : status_(status), out_(std::move(out)), err_(std::move(err)) {}
    int status() const noexcept { return status_; }
    const std::string& out() const noexcept { return out_; }
    const std::string& err() const noexcept { return err_; }
    const char* what() const noexcept override { return status_ == 0 ? "exit" : "usage error"; }

private:
    int status_;
    std::string out_;
    std::string err_;
};

// The parsed values, by destination name.
class Namespace {
public:
    bool has(const std::string& dest) const { return values_.count(dest) != 0; }
    const core::Value& get(const std::string& dest) const;  // no value when absent
    void set(const std::string& dest, core::Value v) { values_[dest] = std::move(v); }

    // Typed reads; a missing entry or another type gives the fallback.
    std::string text(const std::string& dest, const std::string& fallback = {}) const;
    std::optional<std::string> optional_text(const std::string& dest) const;
    std::int64_t integer(const std::string& dest, std::int64_t fallback = 0) const;
    double number(const std::string& dest, double fallback = 0.0) const;
    bool flag(const std::string& dest) const;
    std::vector<std::string> texts(const std::string& dest) const;

    const std::map<std::string, core::Value>& values() const { return values_; }

private:
    std::map<std::string, core::Value> values_;
};

enum class ArgKind {
    Text,      // one value, kept as typed
    Int,       // one value read like Python's int(); beyond int64 saturates
    Float,     // one value read like Python's float()
    Choice,    // one value out of `choices`, exact
    StoreTrue, // no value: on when given
    BoolPair,  // no value: "--x" on, "--no-x" off
    Help,
    Version,
};

struct Argument {
    std::vector<std::string> flags;  // empty: positional
    std::string dest;
    ArgKind kind = ArgKind::Text;
    core::Value default_value;       // no value: none
    bool required = false;
    bool one_or_more = false;        // positionals only: nargs "+"
    std::vector<std::string> choices;
    bool finite = false;             // Float: NaN and infinities are invalid values too
    std::string help;                // "%(default)s" shows the default
    std::string metavar;             // empty: dest in upper case (options) or dest
    std::string version_text;        // Version: the line printed
    int group = -1;                  // -1: "positional arguments" / "options" by kind
};

class ArgumentParser {
public:
    explicit ArgumentParser(std::string prog, std::string description = {}, bool add_help = true);
    ArgumentParser(const ArgumentParser&) = delete;
    ArgumentParser& operator=(const ArgumentParser&) = delete;

    // A titled group for the help output; returns its number for Argument::group.
    int add_group(std::string title);
    // A BoolPair's off flag is made from its first flag ("--x" -> "--no-x").
    Argument& add_argument(Argument a);

    // The subcommands, stored under `dest`; one of them is required.
    void add_subcommands(std::string dest);
    ArgumentParser& add_subcommand(const std::string& name, std::string help);

    // Parses the whole list; throws ParseExit for help, version and errors.
    Namespace parse(const std::vector<std::string>& args) const;
    // Like parse, but options and values it does not know are returned in
    // `extras` instead of being an error (missing required arguments still are).
    Namespace parse_known(const std::vector<std::string>& args, std::vector<std::string>& extras) const;

    std::string format_usage() const;  // "usage: ...\n"
    std::string format_help() const;
    // A paragraph after the options in the help text.
    void set_epilog(std::string text) { epilog_ = std::move(text); }
    const std::string& prog() const { return prog_; }

    // Throws the usage error `message`.
    [[noreturn]] void error(const std::string& message) const;

private:
    struct Sub {
        std::string name;
        std::string help;
        std::unique_ptr<ArgumentParser> parser;
    };
    struct Resolved {
        const Argument* arg = nullptr;
        std::string flag;                  // the flag as matched
        std::optional<std::string> value;  // "=value" or attached
        bool off = false;                  // the "--no-" form of a pair
    };

    void parse_into(const std::vector<std::string>& args, std::size_t from, Namespace& ns,
                    std::vector<std::string>& extras) const;
    bool looks_optional(const std::string& a) const;
    std::optional<Resolved> resolve(const std::string& a) const;
    core::Value convert(const Argument& arg, const std::string& text) const;
    std::string usage_body() const;
    std::string invocation(const Argument& a) const;
    std::string expand_help(const Argument& a) const;

    std::string prog_;
    std::string description_;
    std::string epilog_;
    std::vector<std::string> group_titles_;  // 0: positional arguments, 1: options
    std::vector<Argument> args_;
    std::map<std::string, std::pair<std::size_t, bool>> flag_index_;  // flag -> (argument, off form)
    std::string sub_dest_;
    std::vector<Sub> subs_;
};

namespace detail {
// Argparse's name of an argument in messages: "-o/--output", or the dest.
std::string argument_name(const Argument& a);
// The default as the help shows it: 25, 6.0, True, a name unchanged, None.
std::string default_text(const core::Value& v);
// Greedy word wrap at `width` columns (runs of white space become one blank).
std::vector<std::string> wrap_words(const std::string& text, std::size_t width);
// A text that reads as a negative number ("-3", "-0.5", "-1e3").
bool is_negative_number(const std::string& a);
}  // namespace detail

}  // namespace velkin::cli
