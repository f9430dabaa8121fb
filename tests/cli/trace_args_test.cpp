/*
 * Checks how a command line turns into a record of trace settings and into help text. record_of
 * parses a complete line built around the options under test, and the tests compare the resulting
 * TraceOptions, whole or field by field, with the record a preset gives. help_of does the same for
 * the text that a help request throws. Together they pin down that given options are laid over the
 * preset wherever --preset stands, that numbers are clamped, and that the printed defaults follow
 * the chosen preset. The hooks are fakes, so only the parse is exercised.
 */
#include "cli/trace_args.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/entry.h"
#include "core/errors.h"
#include "fakes.h"
#include "tracing/constants.h"

namespace velkin::cli {
namespace {

using fakes::Calls;
using fakes::fake_hooks;

// The command word comes first, then a picture for convert or a folder for the other command, then
// the output, and the options under test last. The recorded calls are dropped; only the parsed
// record matters here.
tracing::TraceOptions record_of(std::vector<std::string> extra, const std::string& cmd = "convert") {
    Calls calls;
    const BatchHooks hooks = fake_hooks(calls);
    std::vector<std::string> args = {cmd, cmd == "convert" ? "a.png" : "folder", "-o", "out"};
    args.insert(args.end(), extra.begin(), extra.end());
    return _options(fakes::parse_line(args, hooks));
}

// A help request ends the parse by throwing ParseExit, which carries the text and must have status
// 0. If the parse returns normally, the failure is recorded and an empty string goes back, so the
// caller's searches for expected text fail as well.
std::string help_of(const std::vector<std::string>& args) {
    Calls calls;
    const BatchHooks hooks = fake_hooks(calls);
    try {
        fakes::parse_line(args, hooks);
    } catch (const ParseExit& e) {
        EXPECT_EQ(e.status(), 0);
        return e.out();
    }
    ADD_FAILURE() << "no help";
    return {};
}

TEST(TraceArgs, NoOptionsGiveThePresetRecord) {
    for (const auto& [name, overrides] : tracing::PRESETS()) {
        for (const std::string cmd : {"convert", "watch"}) {
            // The auto preset is expected to give the icon record. The record does not show that
            // auto was asked for: its auto_preset field stays false, as the last check of this
            // test states.
            tracing::TraceOptions expected = tracing::TraceOptions::for_preset(name == "auto" ? "icon" : name);
            EXPECT_EQ(record_of({"--preset", name}, cmd), expected) << name << " " << cmd;
        }
    }
    EXPECT_EQ(record_of({}), tracing::TraceOptions::for_preset("icon"));
    EXPECT_FALSE(record_of({"--preset", "auto"}).auto_preset);
}

TEST(TraceArgs, GivenOptionsWinOverThePreset) {
    tracing::TraceOptions expected = tracing::TraceOptions::for_preset("illustration");
    // One field is changed in an otherwise complete preset record, so the comparisons below also
    // fail if --colors disturbs another preset value.
    expected.colors = 40;
    EXPECT_EQ(record_of({"--colors", "40", "--preset", "illustration"}), expected);
    // --preset may stand anywhere after the command word, even after the options.
    EXPECT_EQ(record_of({"--preset=illustration", "--colors=40"}), expected);
    // An abbreviated --preset is read by the early pass as well.
    EXPECT_EQ(record_of({"--pres", "illustration", "--col", "40"}), expected);
    // The last --preset decides.
    EXPECT_EQ(record_of({"--preset", "icon", "--colors", "40", "--preset", "illustration"}), expected);
}

TEST(TraceArgs, SwitchesAndPairs) {
    EXPECT_FALSE(record_of({"--no-drop-specks"}).drop_specks);
    // Of a switch and its opposite, the later one counts.
    EXPECT_FALSE(record_of({"--drop-specks", "--no-drop-specks"}).drop_specks);
    EXPECT_FALSE(record_of({"--preset", "illustration", "--no-drop-specks"}).drop_specks);
    EXPECT_FALSE(record_of({"--fast"}).upscale_small);
    EXPECT_EQ(record_of({"--fast"}), record_of({"--no-upscale"}));
    EXPECT_TRUE(record_of({"--preset", "illustration"}).upscale_small);
    EXPECT_TRUE(record_of({"--preset", "illustration"}).speck_colour);
    EXPECT_FALSE(record_of({"--no-speck-colour"}).speck_colour);
    EXPECT_FALSE(record_of({}).split_icons);
    EXPECT_FALSE(record_of({}).remove_bg);
    EXPECT_TRUE(record_of({"--split-icons", "--remove-bg"}).split_icons);
    EXPECT_TRUE(record_of({"--split-icons", "--remove-bg"}).remove_bg);
    // The output format switches must leave the trace record untouched.
    EXPECT_EQ(record_of({"--eps", "--jpg"}), record_of({}));
}

TEST(TraceArgs, NumbersAreClampedNotRefused) {
    EXPECT_EQ(record_of({"--colors", "0"}).colors, 1);
    EXPECT_EQ(record_of({"--colors", "250"}).colors, 100);
    EXPECT_EQ(record_of({"--colors", "-5"}).colors, 1);
    // Thirty digits do not fit a 64-bit integer. The value must still end at the upper limit of
    // 100, without an error and without wrapping round.
    EXPECT_EQ(record_of({"--colors", "123456789012345678901234567890"}).colors, 100);
    EXPECT_EQ(record_of({"--size", "-3"}).size, 0);
    EXPECT_EQ(record_of({"--work-size", "-99999999999999999999999"}).work_size, 500);
    EXPECT_DOUBLE_EQ(record_of({"--corners", "1"}).corners, 1.0);
    EXPECT_DOUBLE_EQ(record_of({"--corners", "9"}).corners, 1.334);
    EXPECT_EQ(record_of({"--engine", "potrace"}).engine, "potrace");
}

// Every field the command line carries is reached by its own option: a value
// other than the preset's given to the option shows up in that field.
TEST(TraceArgs, EveryCarriedFieldHasItsOption) {
    const tracing::TraceOptions base = tracing::TraceOptions::for_preset("icon");
    const tracing::OptionMap fields = base.to_dict();
    // These fields are skipped by the loop below. Two of them, upscale_small and speck_colour, are
    // covered by the switches in SwitchesAndPairs.
    const std::vector<std::string> not_carried = {"max_turn", "max_angle", "corner_angle", "line_radius",
                                                  "auto_preset", "upscale_small", "speck_colour"};
    int checked = 0;
    for (const auto& [name, value] : fields) {
        if (std::find(not_carried.begin(), not_carried.end(), name) != not_carried.end()) continue;
        std::string flag = "--" + name;
        for (char& c : flag)
            if (c == '_') c = '-';
        std::vector<std::string> args;
        core::Value expected;
        if (value.is_bool()) {
            const bool on = std::get<bool>(value.v);
            // A field that is on is turned off and the reverse: drop_specks on gives
            // --no-drop-specks, off gives --drop-specks. substr(2) removes the leading dashes
            // before the new prefix goes on.
            args = {on ? "--no-" + flag.substr(2) : flag};
            if (name == "split_icons" || name == "remove_bg") args = {flag};
            expected = !on;
        } else if (value.is_int()) {
            // work_size has a lower limit of 500, so 7 would come back as 500 and the comparison
            // would fail; 600 passes through unchanged.
            const std::int64_t v = name == "work_size" ? 600 : 7;
            args = {flag, std::to_string(v)};
            expected = v;
        } else if (value.is_double()) {
            args = {flag, "0.25"};
            expected = 0.25;
        } else {
            const std::string cur = std::get<std::string>(value.v);
            std::string other;
            // The list that holds the current value is the one this option chooses from; another
            // entry of it becomes the new value, the last one that differs.
            for (const auto* list : {&tracing::ENGINES, &tracing::PALETTES, &tracing::BACKGROUNDS})
                for (const char* n : *list)
                    if (std::find(list->begin(), list->end(), cur) != list->end() && n != cur) other = n;
            // A text field whose value is in none of the three lists stops the test here, before
            // an empty value reaches the parser.
            ASSERT_FALSE(other.empty()) << name;
            args = {flag, other};
            expected = other;
        }
        const tracing::OptionMap got = record_of(args).to_dict();
        for (const auto& [k, v] : got)
            if (k == name) {
                EXPECT_EQ(v, expected) << name;
            }
        ++checked;
    }
    // Guards against fields slipping past the loop: one added to the record must either raise this
    // number or be named in not_carried.
    EXPECT_EQ(checked, 48);
}

TEST(TraceArgs, HelpShowsThePresetDefaults) {
    const std::string icon = help_of({"convert", "-h"});
    EXPECT_NE(icon.find("\nTrace settings (defaults = the icon preset):\n"), std::string::npos);
    EXPECT_NE(icon.find("\n  --colors COLORS       Colors slider 1..100 (default 1)\n"), std::string::npos) << icon;
    EXPECT_NE(icon.find("\nOutput files (the SVG is always written):\n"), std::string::npos);
    EXPECT_NE(icon.find("(default 0.45)"), std::string::npos);  // fills
    EXPECT_NE(icon.find("(default True)"), std::string::npos);
    // Default values are filled into the help texts through placeholders; one left unfilled would
    // show up as "%(".
    EXPECT_EQ(icon.find("%("), std::string::npos);

    const std::string ill = help_of({"convert", "--preset", "illustration", "--help"});
    EXPECT_NE(ill.find("\nTrace settings (defaults = the illustration preset):\n"), std::string::npos);
    EXPECT_NE(ill.find("Colors slider 1..100 (default 85)"), std::string::npos);

    // The help switch stands before --preset, yet the title must name auto: the preset is read
    // before the help is printed.
    const std::string watch = help_of({"watch", "-h", "--preset", "auto"});
    EXPECT_NE(watch.find("defaults = the auto preset"), std::string::npos);
    EXPECT_NE(watch.find("seconds between scans (default 2.0)"), std::string::npos);
    EXPECT_NE(watch.find("\n  --no-upscale, --fast  turn off hi-res tracing"), std::string::npos) << watch;
    EXPECT_NE(watch.find("\n  --fine-palette, --no-fine-palette\n"), std::string::npos);
}

TEST(TraceArgs, UnknownPresetIsRefusedBeforeAnythingIsAdded) {
    ArgumentParser p("x");
    EXPECT_THROW(_add_trace_args(p, "nonsense"), core::ValueError);
    // The exception must come before the group is created, so the parser's help still lacks the
    // group's title.
    EXPECT_EQ(p.format_help().find("Trace settings"), std::string::npos);
}

}  // namespace
}  // namespace velkin::cli
