/*
 * Checks the file and folder dialogs: the text of their file type list, their answer when no
 * display can be reached, and their behaviour when shown on a virtual X display. For the last part
 * a test builds a Tcl driver script and hands it to the dialog call, which blocks until the script
 * has picked something, cancelled or destroyed the window. The script appends what it saw to a
 * probe file, and the test reads that file after the call returns. On Windows the display tests
 * are replaced by skipped ones.
 */
#include "desktop/dialogs.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <stdlib.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include "xvfb.h"
#endif

// LeakSanitizer: fontconfig, which Tk loads for its fonts, loses a few hundred
// bytes once per process while it reads its configuration files. (The hook's
// name is the sanitizer runtime's.)
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace fs = std::filesystem;
using velkin::desktop::native_dialogs;
#ifndef _WIN32
using velkin::desktop::testing::VirtualDisplay;
#endif
namespace detail = velkin::desktop::detail;

namespace {

using Files = std::vector<std::string>;

#ifndef _WIN32
// Sets (or, given nullopt, removes) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        // The old value is copied into a string because the pointer from getenv may become invalid
        // once the variable is changed.
        if (const char* old = ::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        // An absent old value is kept apart from an empty one, so a variable that did not exist
        // before is removed again.
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // A copy would restore the variable a second time, at the end of its own scope.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; a string literal does.
    const char* name_;
    std::optional<std::string> old_;
};
#endif

// ---------------------------------------------------------------------------
// The -filetypes value

TEST(DialogFileTypes, PictureSuffixesInBothCasesThenEveryFile) {
    const std::vector<std::string> patterns = {"*.bmp", "*.gif", "*.jpeg", "*.jpg",
                                               "*.png", "*.tif", "*.tiff", "*.webp"};
    EXPECT_EQ(detail::file_types_text(patterns),
              "{Gambar {*.bmp *.BMP *.gif *.GIF *.jpeg *.JPEG *.jpg *.JPG *.png *.PNG *.tif *.TIF *.tiff *.TIFF "
              "*.webp *.WEBP}} {{Semua file} *}");
}

// The upper case twin of "*.a b" is "*.A B", and both are put in braces because of the blank. A
// lone open brace cannot be quoted by braces, as they would no longer balance, so "*{x" gets a
// backslash instead.
TEST(DialogFileTypes, EachPatternStaysOnePatternForTk) {
    // A pattern with a blank or a brace is one list element, not two words.
    EXPECT_EQ(detail::file_types_text({"*.a b", "*{x"}), "{Gambar {{*.a b} {*.A B} *\\{x *\\{X}} {{Semua file} *}");
}

// A twin follows directly after its pattern unless the list holds it already: "*.png" given twice
// yields "*.png" and "*.PNG" once each, and "*.PNG" followed by "*.png" stays as it is. A pattern
// without letters, such as "*", is its own twin. An empty list still yields both types, the first
// without patterns.
TEST(DialogFileTypes, UpperCaseTwinsWithoutRepeats) {
    struct Case {
        std::vector<std::string> given;
        std::vector<std::string> gambar;
    };
    const Case cases[] = {
        {{"*.png", "*.PNG"}, {"*.png", "*.PNG"}},
        {{"*.PNG", "*.png"}, {"*.PNG", "*.png"}},
        {{"*.png", "*.png"}, {"*.png", "*.PNG"}},
        {{"*.Tif"}, {"*.Tif", "*.TIF"}},
        {{"*.jpg", "*"}, {"*.jpg", "*.JPG", "*"}},
        {{"*.é"}, {"*.é"}},  // only ASCII letters have a twin
        {{}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.given));
        const auto types = detail::file_types(c.given);
        // This has to stop the test on a wrong size, since both elements are indexed below.
        ASSERT_EQ(types.size(), 2u);
        EXPECT_EQ(types[0].name, "Gambar");
        EXPECT_EQ(types[0].patterns, c.gambar);
        EXPECT_EQ(types[1].name, "Semua file");
        EXPECT_EQ(types[1].patterns, std::vector<std::string>{"*"});
    }
}

#ifdef _WIN32
TEST(DialogWithoutDisplay, FailsQuicklyAndQuietly) {
    GTEST_SKIP() << "X11 only: Windows always has a desktop for Tk's native dialogs";
}

TEST(DialogOnScreen, WorkedByATclScript) {
    GTEST_SKIP() << "the dialogs are worked on a private X server (Xvfb); Windows shows Tk's native dialogs, "
                    "which a script cannot work";
}
#else
// ---------------------------------------------------------------------------
// No display: a failed dialog, quietly and at once

TEST(DialogWithoutDisplay, FailsQuicklyAndQuietly) {
    struct Case {
        const char* what;
        std::optional<std::string> display;
    };
    const Case cases[] = {
        {"DISPLAY unset", std::nullopt},
        {"a display that does not exist", ":99999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ScopedEnv env("DISPLAY", c.display);
        const auto start = std::chrono::steady_clock::now();
        ::testing::internal::CaptureStderr();
        // The free functions and the native_dialogs interface are both called, as either may be
        // used. For files a failure is nullopt, distinct from the empty list of a cancel; for a
        // folder both are the empty string.
        const std::string folder = velkin::desktop::ask_directory("Pilih folder", "/tmp");
        const auto files = velkin::desktop::ask_open_files("Pilih gambar", "/tmp", {"*.png"});
        const std::string via_interface = native_dialogs().ask_directory("Pilih folder", "");
        const auto files_via_interface = native_dialogs().ask_open_files("Pilih gambar", "", {"*.png"});
        const std::string printed = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(folder, "");
        EXPECT_EQ(files, std::nullopt);
        EXPECT_EQ(via_interface, "");
        EXPECT_EQ(files_via_interface, std::nullopt);
        EXPECT_EQ(printed, "");
        // The limit covers the four calls together.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
}

// ---------------------------------------------------------------------------
// The real dialogs on a private X server, worked by a Tcl script in the
// dialog's own interpreter

// `s` as one Tcl word, whatever characters it holds (no substitution happens
// in it).
std::string tcl_word(const std::string& s) {
    // An empty word would vanish between its neighbours, so it is written as a pair of braces.
    if (s.empty()) return "{}";
    std::string out;
    for (const char ch : s) {
        // As unsigned values the bytes of a UTF-8 sequence are 0x80 or more even where char is
        // signed. They count as plain, so no backslash splits a character.
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
        // A backslash does not keep such characters literal: Tcl turns backslash and newline into
        // a space.
        if (c < 0x20 || c == 0x7f) throw std::invalid_argument("control character in a Tcl word");
        if (!plain) out += '\\';
        out += ch;
    }
    return out;
}

std::string tcl_list(const std::vector<std::string>& items) {
    std::string out = "[list";
    for (const auto& i : items) out += " " + tcl_word(i);
    return out + "]";
}

// Procedures for the drivers. `note` records what the driver saw in a file
// that the test reads afterwards, one "key=value" line each; `when_ready`
// runs its body once the dialog is shown and has listed its folder; a driver
// that fails or gets stuck cancels the dialog, so a test never hangs.
constexpr const char* DRIVER_PROCS = R"tcl(
proc note {key value} {
    set f [open $::probe_file a]
    fconfigure $f -encoding utf-8
    puts $f "$key=$value"
    close $f
}
proc dialog {} {
    foreach w {.__tk_choosedir .__tk_filedialog} {
        if {[winfo exists $w]} { return $w }
    }
    return ""
}
proc cancel {} {
    set w [dialog]
    if {$w ne ""} { $w.contents.f2.cancel invoke }
}
proc when_ready {body {tries 500}} {
    set w [dialog]
    if {$w ne "" && [winfo ismapped $w]
            && ![info exists ::tk::dialog::file::[winfo name $w](updateId)]} {
        if {[catch {uplevel #0 $body} message]} {
            note error $message
            cancel
        }
        return
    }
    if {$tries == 0} {
        note error "the dialog did not come up"
        return
    }
    after 20 [list when_ready $body [incr tries -1]]
}
proc listed {} {
    set icons [dialog].contents.icons
    set names {}
    for {set i 0} {$i < [$icons index end]} {incr i} { lappend names [$icons get $i] }
    return $names
}
proc pick {names} {
    set icons [dialog].contents.icons
    set all [listed]
    foreach n $names {
        set i [lsearch -exact $all $n]
        if {$i >= 0} { $icons selection set $i }
    }
    [dialog].contents.f2.ok invoke
}
after 20000 { note error "the driver gave up"; cancel }
)tcl";

// Notes `shown` before it cancels, so a test can tell a dialog that was cancelled on the screen
// from one that did not come up.
constexpr const char* CANCEL = R"tcl(
when_ready {
    note shown 1
    cancel
}
)tcl";

// The process's open descriptors, each as what it refers to.
std::vector<std::string> open_descriptors() {
    // /proc/self/fd resolves to this path, and iterating it opens a descriptor of its own, which
    // would otherwise appear in the result.
    const std::string own = "/proc/" + std::to_string(::getpid()) + "/fd";  // the listing's own
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // When a link cannot be read the target is empty, and the descriptor is still listed by
        // its number.
        const std::string target = fs::read_symlink(e.path(), ec).string();
        if (target != own) out.push_back(e.path().filename().string() + " -> " + target);
    }
    return out;
}

// The temporary stream closes at the end of the statement, so the file is complete on return.
void touch(const fs::path& p) { std::ofstream(p, std::ios::binary) << "x"; }

// Runs the dialogs on one virtual display shared by the suite, while each test gets its own
// temporary folder with a probe file for the notes and a work folder for the dialog to list. The
// probe lies outside the work folder, so it does not turn up in the listings.
class DialogOnScreen : public ::testing::Test {
protected:
    static void SetUpTestSuite() { display_ = new VirtualDisplay(); }
    static void TearDownTestSuite() {
        delete display_;
        display_ = nullptr;
    }

    void SetUp() override {
        // The skip leaves dir_ empty, which is how TearDown knows that there is nothing to check
        // or remove.
        if (!display_->running()) GTEST_SKIP() << "no X server for the dialogs: " << display_->why_not();
        std::string tmpl = (fs::temp_directory_path() / "velkin-dialogs-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        // Symbolic links are resolved here because the tests compare the dialogs' answers, as
        // exact strings, with paths built from this one.
        dir_ = fs::canonical(tmpl);
        probe_ = dir_ / "probe.txt";
        work_ = dir_ / "work";
        fs::create_directory(work_);
        // Only the difference from this count matters, so errors from earlier tests are not
        // charged to this one.
        x_errors_before_ = detail::x_errors_dropped();
    }
    void TearDown() override {
        if (dir_.empty()) return;  // skipped
        EXPECT_EQ(detail::x_errors_dropped(), x_errors_before_) << "the dialogs met X errors";
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // The order counts: the probe path and the procedures must exist before the body uses them.
    // when_ready polls 500 times, 20 ms apart, so it gives up after about 10 seconds with an error
    // note; the timer set at the end of the procedures cancels the dialog after 20 seconds.
    std::string driver(const std::string& body) const {
        return "set ::probe_file " + tcl_word(probe_.string()) + "\n" + DRIVER_PROCS + body;
    }

    // What the drivers noted under `key` so far, in order; an error one of
    // them noted fails the test.
    std::vector<std::string> noted(const std::string& key) {
        // The file is read from its start on each call, so notes of several dialogs add up until
        // forget_notes removes it. A missing file gives an empty result.
        std::vector<std::string> out;
        std::ifstream in(probe_);
        std::string line;
        while (std::getline(in, line)) {
            // The line is split at its first "=", so a value may contain more of them: "title=a=b"
            // gives "title" and "a=b". A line without one is all key.
            const auto eq = line.find('=');
            const std::string k = line.substr(0, eq);
            const std::string v = eq == std::string::npos ? "" : line.substr(eq + 1);
            // This applies whichever key was asked for, so a driver's error surfaces even when the
            // test looks for something else.
            if (k == "error") ADD_FAILURE() << "the driver says: " << v;
            if (k == key) out.push_back(v);
        }
        return out;
    }
    std::string noted_once(const std::string& key) {
        const auto all = noted(key);
        // A wrong count is returned as text, so the comparison in the test fails and shows how
        // many notes there were.
        return all.size() == 1 ? all[0] : "<noted " + std::to_string(all.size()) + " times>";
    }
    // Clears the notes, for the next dialog.
    void forget_notes() {
        std::error_code ec;
        fs::remove(probe_, ec);
    }

    // Static because SetUpTestSuite runs before a fixture object exists.
    static VirtualDisplay* display_;
    fs::path dir_, probe_, work_;
    long x_errors_before_ = 0;
};

VirtualDisplay* DialogOnScreen::display_ = nullptr;

TEST_F(DialogOnScreen, CancelGivesEmptyAnswersAndPrintsNothing) {
    ::testing::internal::CaptureStderr();
    const std::string folder = detail::ask_directory("Pilih folder", work_.string(), driver(CANCEL));
    // Both drivers use the key `shown`, so the first dialog's notes are read and cleared before
    // the second one starts.
    const std::vector<std::string> folder_seen = noted("shown");
    forget_notes();
    const auto files = detail::ask_open_files("Pilih gambar", work_.string(), {"*.png"}, driver(CANCEL));
    const std::vector<std::string> files_seen = noted("shown");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    EXPECT_EQ(folder_seen.size(), 1u);  // the dialog was really up
    EXPECT_EQ(folder, "");
    EXPECT_EQ(files_seen.size(), 1u);
    ASSERT_TRUE(files.has_value()) << "a cancel is not a failed dialog";
    EXPECT_EQ(*files, Files{});
}

// note_when checks a value up to 250 times, 20 ms apart, and goes on after about 5 seconds even if
// it is still 0. The value is then noted as 0 and the dialog is still cancelled, so a window that
// is not topmost fails the comparison instead of blocking the test.
TEST_F(DialogOnScreen, DialogsAreTopMostOverAHiddenRoot) {
    // Tk reports the attributes a window has on the screen (it learns them
    // from the server's events), so the root's shows only once it is mapped.
    const std::string body = R"tcl(
proc note_when {key expression then {tries 250}} {
    set value [uplevel #0 [list expr $expression]]
    if {$value || $tries == 0} {
        note $key $value
        uplevel #0 $then
        return
    }
    after 20 [list note_when $key $expression $then [incr tries -1]]
}
when_ready {
    note root_state [wm state .]
    note_when dialog_topmost {[wm attributes [dialog] -topmost]} {
        wm deiconify .
        note_when root_topmost {[wm attributes . -topmost]} cancel
    }
}
)tcl";
    detail::ask_directory("Pilih folder", work_.string(), driver(body));
    detail::ask_open_files("Pilih gambar", work_.string(), {"*.png"}, driver(body));
    // The notes are not cleared in between, so the first entry belongs to the folder dialog and
    // the second to the file dialog.
    EXPECT_EQ(noted("root_state"), (Files{"withdrawn", "withdrawn"}));
    EXPECT_EQ(noted("root_topmost"), (Files{"1", "1"}));
    EXPECT_EQ(noted("dialog_topmost"), (Files{"1", "1"}));
}

TEST_F(DialogOnScreen, ChosenFolderComesBackAndStartsWhereAsked) {
    // Characters that Tcl would substitute, and letters beyond ASCII.
    const fs::path start = work_ / "Fotó [x] $y {z";
    const fs::path chosen = start / "Ünterordner 漢字 😀";
    fs::create_directories(chosen);
    fs::create_directories(start / "other");
    // The start folder is read from the variable in which Tk's dialog keeps its current path. The
    // pick uses the last path component alone, as the list shows names and not full paths.
    const std::string body = "when_ready {\n"
                             "    note start $::tk::dialog::file::__tk_choosedir(selectPath)\n"
                             "    pick " + tcl_list({chosen.filename().string()}) + "\n}\n";
    const std::string folder = detail::ask_directory("Pilih folder", start.string(), driver(body));
    EXPECT_EQ(noted_once("start"), start.string());
    EXPECT_EQ(folder, chosen.string());
}

TEST_F(DialogOnScreen, TitleIsShownAsItIs) {
    // If the title were evaluated as Tcl, it would end the process or set ::ran, and its open
    // quote and brace would break a script that contained it unquoted. The driver therefore notes
    // whether ::ran exists.
    const std::string title = "[exit 3] [set ::ran 1] $x \"q\" {";
    const std::string body = R"tcl(
when_ready {
    note title [wm title [dialog]]
    note ran [info exists ::ran]
    cancel
}
)tcl";
    detail::ask_directory(title, work_.string(), driver(body));
    detail::ask_open_files(title, work_.string(), {"*.png"}, driver(body));
    EXPECT_EQ(noted("title"), (Files{title, title}));
    EXPECT_EQ(noted("ran"), (Files{"0", "0"}));
}

// notes.txt and README match no pattern and must be missing from the list, while IMG.PNG is there
// through the upper case twin of "*.png".
TEST_F(DialogOnScreen, PicturesListedInBothCasesAndChosenInTheDialogsOrder) {
    for (const char* name : {"a.png", "IMG.PNG", "my photo.png", "{odd} b.jpg", "notes.txt", "README"})
        touch(work_ / name);
    // The names are picked in the reverse of their listed order, yet the answer must follow the
    // list: IMG.PNG, my photo.png, {odd} b.jpg. a.png is listed but not picked, so it must not
    // come back.
    const std::string body = "when_ready {\n"
                             "    foreach n [listed] { note listed $n }\n"
                             "    pick " + tcl_list({"{odd} b.jpg", "my photo.png", "IMG.PNG"}) + "\n}\n";
    const auto files = detail::ask_open_files("Pilih gambar", work_.string(), {"*.jpg", "*.png"}, driver(body));
    EXPECT_EQ(noted("listed"), (Files{"a.png", "IMG.PNG", "my photo.png", "{odd} b.jpg"}));
    ASSERT_TRUE(files.has_value());
    EXPECT_EQ(*files, (Files{(work_ / "IMG.PNG").string(), (work_ / "my photo.png").string(),
                             (work_ / "{odd} b.jpg").string()}));
}

TEST_F(DialogOnScreen, EveryFileTypeListsNamesWithoutADot) {
    const fs::path folder = work_ / "Café ✓";
    fs::create_directory(folder);
    for (const char* name : {"a.png", "README", "notes.txt"}) touch(folder / name);
    // Menu entries 0 and 1 are the two file types in the order file_types gives them. Choosing the
    // second makes the dialog list its folder again, so the inner when_ready waits for that before
    // the names are read.
    const std::string body = R"tcl(
when_ready {
    set types [dialog].contents.f2.menu.m
    note type [$types entrycget 0 -label]
    note type [$types entrycget 1 -label]
    $types invoke 1
    when_ready {
        foreach n [listed] { note listed $n }
        pick README
    }
}
)tcl";
    const auto files = detail::ask_open_files("Pilih gambar", folder.string(), {"*.png"}, driver(body));
    const auto types = noted("type");
    ASSERT_EQ(types.size(), 2u);
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // pattern text after it open.
    EXPECT_EQ(types[0].rfind("Gambar (", 0), 0u) << types[0];
    EXPECT_EQ(types[1], "Semua file (*)");
    EXPECT_EQ(noted("listed"), (Files{"a.png", "notes.txt", "README"}));
    // The optional equals a plain list only when it holds a value, so a failed dialog fails here
    // too.
    EXPECT_EQ(files, (Files{(folder / "README").string()}));
}

// Destroying the root from inside the script ends the dialog without an answer. For files that
// must be nullopt and not the empty list of a cancel.
TEST_F(DialogOnScreen, RootDestroyedUnderTheDialogIsAFailedDialog) {
    const std::string body = "when_ready { note shown 1; destroy . }\n";
    const auto files = detail::ask_open_files("Pilih gambar", work_.string(), {"*.png"}, driver(body));
    const std::string folder = detail::ask_directory("Pilih folder", work_.string(), driver(body));
    // Two notes prove that both dialogs were up when their root was destroyed, so the results
    // below do not come from a failed start.
    EXPECT_EQ(noted("shown").size(), 2u);
    EXPECT_EQ(files, std::nullopt);
    EXPECT_EQ(folder, "");
    // The process goes on, and so do the dialogs.
    forget_notes();
    // A normal cancel afterwards gives an empty list again, which shows that the failure did not
    // carry over to the next interpreter.
    EXPECT_EQ(detail::ask_open_files("Pilih gambar", work_.string(), {"*.png"}, driver(CANCEL)), Files{});
    EXPECT_EQ(noted("shown").size(), 1u);
}

TEST_F(DialogOnScreen, DialogsOneAfterAnotherEachGetAFreshTk) {
    // Each dialog has its own interpreter, thread and display connection; the
    // connection is closed afterwards, so no window of it can stay behind and
    // descriptors do not pile up.
    std::vector<std::string> after_first;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        forget_notes();
        const auto files = detail::ask_open_files("Pilih gambar", work_.string(), {"*.png"}, driver(CANCEL));
        EXPECT_EQ(files, Files{});
        const std::string folder = detail::ask_directory("Pilih folder", work_.string(), driver(CANCEL));
        EXPECT_EQ(folder, "");
        // One note from each of the two dialogs, as the notes are cleared at the start of the
        // round.
        EXPECT_EQ(noted("shown").size(), 2u);
        // The first round is the baseline because libraries may open descriptors once and keep
        // them. Later rounds must match it in numbers and targets, so a connection left open by a
        // later dialog shows up as an extra entry.
        if (round == 0)
            after_first = open_descriptors();
        else
            EXPECT_EQ(open_descriptors(), after_first);
    }
}

#endif

}  // namespace
