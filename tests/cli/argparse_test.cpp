/*
 * These tests feed argument lists to ArgumentParser and check the values, the exit status and the
 * exact texts. A successful parse returns a Namespace read by dest; help, version and usage errors
 * leave as a ParseExit that carries the status and the text for either output. Small supplies a
 * parser with each common kind of argument, and status_of turns an exit into a number to compare.
 * Subcommands, partial parsing and a parser without help build their own parsers.
 */
#include "cli/argparse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velkin::cli {
namespace {

// A parser shaped like one command: a positional list, a required text, a
// flag, an integer, a number, a choice and an on/off pair.
struct Small {
    ArgumentParser p{"prog"};
    Small() {
        // An argument without flags is positional; one_or_more makes its value a list, even for a
        // single word.
        Argument in;
        in.dest = "inputs";
        in.one_or_more = true;
        in.help = "files";
        p.add_argument(in);
        Argument o;
        o.flags = {"-o", "--output"};
        o.dest = "output";
        o.required = true;
        o.help = "where";
        p.add_argument(o);
        Argument r;
        r.flags = {"-r", "--recursive"};
        r.dest = "recursive";
        // Takes no value, which lets -r be joined with a following short option, as in "-rw 5".
        r.kind = ArgKind::StoreTrue;
        p.add_argument(r);
        Argument w;
        w.flags = {"-w", "--workers"};
        w.dest = "workers";
        w.kind = ArgKind::Int;
        // The type is spelled out because the tests compare integer values as std::int64_t.
        w.default_value = std::int64_t(3);
        p.add_argument(w);
        Argument s;
        // Shares its first letter with --smoothing on purpose: the ambiguity case needs "--s" to
        // fit two options.
        s.flags = {"--size"};
        s.dest = "size";
        s.kind = ArgKind::Int;
        s.default_value = std::int64_t(0);
        p.add_argument(s);
        Argument sm;
        sm.flags = {"--smoothing"};
        sm.dest = "smoothing";
        sm.kind = ArgKind::Float;
        sm.default_value = 0.5;
        p.add_argument(sm);
        Argument e;
        e.flags = {"--engine"};
        e.dest = "engine";
        e.kind = ArgKind::Choice;
        e.choices = {"potrace", "contour"};
        e.default_value = "contour";
        p.add_argument(e);
        Argument d;
        d.flags = {"--drop-specks"};
        d.dest = "drop_specks";
        // One flag yields two spellings, --drop-specks and --no-drop-specks, which write true and
        // false to the same dest.
        d.kind = ArgKind::BoolPair;
        d.default_value = true;
        p.add_argument(d);
    }
};

// Returns -1 when parsing succeeds, a value no exit in these tests uses. In that case err is left
// as it was.
int status_of(const ArgumentParser& p, const std::vector<std::string>& args, std::string* err = nullptr) {
    try {
        p.parse(args);
        return -1;
    } catch (const ParseExit& e) {
        if (err) *err = e.err();
        return e.status();
    }
}

TEST(ArgParse, AcceptedSpellings) {
    struct Case {
        std::vector<std::string> args;
        std::string dest;
        core::Value expected;
    };
    // Each row checks one dest only. Integers beyond the 64-bit range stop at INT64_MAX, and
    // blanks around a number and underscores between digits are accepted, so " 1_000 " is 1000. In
    // "-rw6" the r is a flag, w the next option and 6 its value. After "--" even "-x.png" is an
    // input.
    const std::vector<Case> cases = {
        {{"a", "-o", "out"}, "output", "out"},
        {{"a", "--output=out"}, "output", "out"},
        {{"a", "-oout"}, "output", "out"},
        {{"a", "-o=out"}, "output", "out"},
        {{"a", "--out", "x"}, "output", "x"},                       // unique abbreviation
        {{"a", "-o", "first", "-o", "second"}, "output", "second"},  // the last one wins
        {{"a", "-o", "-3"}, "output", "-3"},                         // a negative number is a value
        {{"a", "-o", "o", "--size", "-3"}, "size", std::int64_t(-3)},
        {{"a", "-o", "o", "--size=-3"}, "size", std::int64_t(-3)},
        {{"a", "-o", "o", "--smoothing", "-1e3"}, "smoothing", -1000.0},
        {{"a", "-o", "o", "--size", "99999999999999999999999"}, "size", std::int64_t(INT64_MAX)},
        {{"a", "-o", "o", "--size", " 1_000 "}, "size", std::int64_t(1000)},
        {{"a", "-o", "o", "--smoothing", "1"}, "smoothing", 1.0},
        {{"a", "-o", "o", "-w4"}, "workers", std::int64_t(4)},
        {{"a", "-o", "o", "-rw", "5"}, "workers", std::int64_t(5)},
        {{"a", "-o", "o", "-rw6"}, "recursive", true},
        {{"a", "-o", "o"}, "workers", std::int64_t(3)},
        {{"a", "-o", "o"}, "drop_specks", true},
        {{"a", "-o", "o", "--no-drop-specks"}, "drop_specks", false},
        {{"a", "-o", "o", "--no-drop-specks", "--drop-specks"}, "drop_specks", true},
        {{"a", "-o", "o", "--drop-specks", "--no-drop"}, "drop_specks", false},
        {{"a", "-o", "o", "--engine", "potrace"}, "engine", "potrace"},
        {{"-o", "o", "--", "-x.png"}, "inputs", core::ValueList{core::Value("-x.png")}},
        {{"a", "-o", "o", "b"}, "inputs", core::ValueList{core::Value("a"), core::Value("b")}},
    };
    for (const auto& c : cases) {
        Small s;
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        Namespace ns;
        // The assignment sits inside the assertion so that an unexpected exit is reported with the
        // arguments that caused it.
        ASSERT_NO_THROW(ns = s.p.parse(c.args)) << joined;
        EXPECT_EQ(ns.get(c.dest), c.expected) << joined;
    }
}

TEST(ArgParse, UsageErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // A word that looks like an option is not taken as a value, so "-o --size" lacks its argument,
    // whereas "-o -3" is accepted above. Choices are compared with case, and a flag that takes no
    // value refuses one given with "=".
    const std::vector<Case> cases = {
        {{"a"}, "prog: error: the following arguments are required: -o/--output\n"},
        {{"-o", "o"}, "prog: error: the following arguments are required: inputs\n"},
        {{"a", "-o"}, "prog: error: argument -o/--output: expected one argument\n"},
        {{"a", "-o", "--size"}, "prog: error: argument -o/--output: expected one argument\n"},
        {{"a", "-o", "o", "--size", "2.5"}, "prog: error: argument --size: invalid int value: '2.5'\n"},
        {{"a", "-o", "o", "--smoothing", "soft"}, "prog: error: argument --smoothing: invalid float value: 'soft'\n"},
        {{"a", "-o", "o", "--engine", "Contour"},
         "prog: error: argument --engine: invalid choice: 'Contour' (choose from 'potrace', 'contour')\n"},
        {{"a", "-o", "o", "--s", "1"}, "prog: error: ambiguous option: --s could match --size, --smoothing\n"},
        {{"a", "-o", "o", "--bogus"}, "prog: error: unrecognized arguments: --bogus\n"},
        {{"a", "-o", "o", "--recursive=yes"},
         "prog: error: argument -r/--recursive: ignored explicit argument 'yes'\n"},
        {{"a", "-o", "o", "--no-drop-specks=1"},
         "prog: error: argument --drop-specks/--no-drop-specks: ignored explicit argument '1'\n"},
    };
    for (const auto& c : cases) {
        Small s;
        std::string err;
        EXPECT_EQ(status_of(s.p, c.args, &err), 2) << c.message;
        // Must hold before the substr below: the subtraction is unsigned and would wrap for a
        // shorter text.
        ASSERT_GE(err.size(), c.message.size());
        // The usage comes first and the message last. Only the two ends are compared, so the
        // wording of the usage between them is free to change.
        EXPECT_EQ(err.rfind("usage: prog ", 0), 0u) << err;
        EXPECT_EQ(err.substr(err.size() - c.message.size()), c.message);
    }
}

TEST(ArgParse, HelpComesBeforeLaterErrorsAndGoesToOut) {
    Small s;
    try {
        // Help exits as soon as it is reached, so neither the unknown option after it nor the
        // missing inputs and -o are reported.
        s.p.parse({"-h", "--bogus"});
        FAIL() << "no exit";
    } catch (const ParseExit& e) {
        EXPECT_EQ(e.status(), 0);
        EXPECT_TRUE(e.err().empty());
        EXPECT_EQ(e.out().rfind("usage: prog ", 0), 0u);
    }
    // An error met before the help option still wins.
    EXPECT_EQ(status_of(s.p, {"--size", "x", "-h"}), 2);
}

TEST(ArgParse, SubcommandsAndTheirErrors) {
    ArgumentParser main("tool", "Does things.");
    Argument v;
    v.flags = {"--version"};
    v.dest = "version";
    v.kind = ArgKind::Version;
    v.version_text = "tool 1.0";
    v.help = "show program's version number and exit";
    main.add_argument(v);
    // The name of the chosen subcommand is stored under this dest, and the same word stands for it
    // in the error texts.
    main.add_subcommands("cmd");
    // A reference to the parser that main uses, so the argument added to it below takes effect in
    // main.parse.
    ArgumentParser& run = main.add_subcommand("run", "run it");
    Argument in;
    in.dest = "input";
    run.add_argument(in);

    Namespace ns = main.parse({"run", "x"});
    EXPECT_EQ(ns.text("cmd"), "run");
    EXPECT_EQ(ns.text("input"), "x");

    std::string err;
    // A subcommand is required: an empty argument list is an error, not a request for help.
    EXPECT_EQ(status_of(main, {}, &err), 2);
    EXPECT_NE(err.find("tool: error: the following arguments are required: cmd"), std::string::npos);
    EXPECT_EQ(status_of(main, {"walk"}, &err), 2);
    EXPECT_NE(err.find("argument cmd: invalid choice: 'walk' (choose from 'run')"), std::string::npos);
    // Extra words of a subcommand are reported by the main parser.
    EXPECT_EQ(status_of(main, {"run", "x", "y"}, &err), 2);
    EXPECT_NE(err.find("tool: error: unrecognized arguments: y"), std::string::npos);
    // The subcommand does not know the main parser's options.
    EXPECT_EQ(status_of(main, {"run", "x", "--version"}, &err), 2);

    try {
        // The version exit happens on reaching the option, before the invalid "walk" is looked at.
        main.parse({"--version", "walk"});
        FAIL();
    } catch (const ParseExit& e) {
        EXPECT_EQ(e.status(), 0);
        EXPECT_EQ(e.out(), "tool 1.0\n");
    }
    // The help column follows the longest entry: two spaces, the ten characters of "-h, --help"
    // and two more put the texts at column 14, and "run" is padded to the same place.
    EXPECT_EQ(main.format_help(),
              "usage: tool [-h] [--version] {run} ...\n"
              "\n"
              "Does things.\n"
              "\n"
              "positional arguments:\n"
              "  {run}\n"
              "    run       run it\n"
              "\n"
              "options:\n"
              "  -h, --help  show this help message and exit\n"
              "  --version   show program's version number and exit\n");
}

TEST(ArgParse, KnownOnlyParsingLeavesTheRest) {
    // The last argument switches off the built-in help option, which is why "-h" ends up among the
    // rest below instead of causing an exit.
    ArgumentParser pre("velkinsvg", "", false);
    Argument p;
    p.flags = {"--preset"};
    p.dest = "preset";
    p.kind = ArgKind::Choice;
    p.choices = {"icon", "illustration"};
    p.default_value = "icon";
    pre.add_argument(p);
    std::vector<std::string> rest;
    Namespace ns = pre.parse_known({"convert", "-h", "--colors", "5", "--preset=illustration", "a.png"}, rest);
    EXPECT_EQ(ns.text("preset"), "illustration");
    // Sorted so that the test fixes which words are left over, not their order.
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<std::string>{"--colors", "-h", "5", "a.png", "convert"}));
    rest.clear();
    // Nothing here concerns --preset, so its default is returned and the unknown words raise no
    // error.
    EXPECT_EQ(pre.parse_known({"-o", "out"}, rest).text("preset"), "icon");
}

TEST(ArgParse, DefaultTexts) {
    // Defaults are spelled as Python prints them: a whole float keeps its ".0", so 6.0 differs
    // from an integer 6, and an unset value reads "None".
    EXPECT_EQ(detail::default_text(std::int64_t(25)), "25");
    EXPECT_EQ(detail::default_text(6.0), "6.0");
    EXPECT_EQ(detail::default_text(0.45), "0.45");
    EXPECT_EQ(detail::default_text(1.15), "1.15");
    EXPECT_EQ(detail::default_text(true), "True");
    EXPECT_EQ(detail::default_text(false), "False");
    EXPECT_EQ(detail::default_text("full-tone"), "full-tone");
    EXPECT_EQ(detail::default_text(core::Value()), "None");
}

TEST(ArgParse, HelpLayout) {
    Small s;
    const std::string help = s.p.format_help();
    // Short invocations share the help's line; long ones put it below.
    EXPECT_NE(help.find("\n  -r, --recursive\n"), std::string::npos) << help;
    // This entry is 28 characters wide with its indent and passes the help column at 24, so its
    // help moves to the next line. The inputs entry below is short enough and is padded to 24.
    EXPECT_NE(help.find("\n  -o OUTPUT, --output OUTPUT\n                        where\n"), std::string::npos)
        << help;
    EXPECT_NE(help.find("\n  inputs                files\n"), std::string::npos) << help;
    EXPECT_NE(help.find("[--drop-specks | --no-drop-specks]"), std::string::npos) << help;
    EXPECT_NE(help.find("inputs [inputs ...]"), std::string::npos) << help;
    std::size_t start = 0;
    while (start < help.size()) {
        const std::size_t end = help.find('\n', start);
        // Measures each line without its newline; wrapping must keep even the usage lines within
        // 78 characters.
        EXPECT_LE(end - start, 78u) << help.substr(start, end - start);
        start = end + 1;
    }
}

}  // namespace
}  // namespace velkin::cli
