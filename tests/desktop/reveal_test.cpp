/*
 * Checks showing files and folders on the desktop, opening the browser and starting detached
 * helper programs. On POSIX, shell scripts stand in for the desktop helpers and append each run to
 * a log that the fixture parses back into calls; on Windows, a recorder takes the place of the
 * shell and keeps the calls in a locked global list. The started programs run alongside the test,
 * so the POSIX tests poll the log up to a time limit and then check that the child was collected.
 * Environment, working folder and shell runner belong to the whole process, so the fixtures set
 * them up before a test and put them back after it.
 */
#include "desktop/reveal.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "desktop/launch.h"
#ifdef _WIN32
#include <mutex>

#include "../support/portable.h"
#include "platform/shell_windows.h"
#include "platform/windows_text.h"
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velkin::desktop::open_in_browser;
using velkin::desktop::reveal;
using velkin::desktop::spawn_detached;
using velkin::desktop::start_detached;

#ifndef _WIN32
namespace {

// One run of a stand-in program, as it logged itself.
struct Call {
    std::string program;
    // Comes from the script's own $$, so it names the very process that was started and can be
    // handed to reaped().
    pid_t pid = -1;
    std::vector<std::string> args;
};

// A stand-in that logs its name, process id and arguments (each followed by
// a NUL, the record by a line feed), then sleeps and exits as the test asks
// through VELKIN_FAKE_<VAR>_SLEEP and VELKIN_FAKE_<VAR>_STATUS. With
// VELKIN_FAKE_STDIO set it first notes where its stdin/stdout/stderr point.
std::string fake_script(const std::string& var) {
    return "#!/bin/sh\n"
           "if [ -n \"$VELKIN_FAKE_STDIO\" ]; then\n"
           "  where=$(/bin/readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
           "  printf '%s\\n' \"$where\" > \"$VELKIN_FAKE_STDIO\"\n"
           "fi\n"
           "{ printf '%s\\0' \"${0##*/}\" \"$$\" \"$@\"; printf '\\n'; } >> \"$VELKIN_FAKE_LOG\"\n"
           "if [ -n \"$VELKIN_FAKE_" + var + "_SLEEP\" ]; then /bin/sleep \"$VELKIN_FAKE_" + var + "_SLEEP\"; fi\n"
           "exit \"${VELKIN_FAKE_" + var + "_STATUS:-0}\"\n";
}

// The order matters: SetUp gives the first two entries values of its own and unsets those from
// index 2 on. A further variable for the scripts belongs after them, or it would be neither
// cleared before a test nor restored after it.
const char* const kSaved[] = {"PATH",
                              "VELKIN_FAKE_LOG",
                              "VELKIN_FAKE_STDIO",
                              "VELKIN_FAKE_GDBUS_SLEEP",
                              "VELKIN_FAKE_GDBUS_STATUS",
                              "VELKIN_FAKE_XDG_OPEN_STATUS",
                              "VELKIN_FAKE_HELPER_STATUS"};

// Fake desktop helpers first (and alone) on PATH, a log for them, and a data
// folder; the environment and the working folder are put back afterwards.
class DesktopHelpers : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kSaved) {
            const char* v = ::getenv(name);
            // An unset variable is kept as nullopt and not as an empty string, so TearDown can
            // unset it again.
            saved_.emplace_back(v ? std::optional<std::string>(v) : std::nullopt);
        }
        // Environment and working folder are saved before the first assertion that can end SetUp,
        // because googletest runs TearDown even after a failed SetUp.
        cwd_ = fs::current_path();
        char tmpl[] = "/tmp/velkin-reveal-XXXXXX";
        // mkdtemp writes the final name over the X characters, which is why tmpl is a writable
        // array and not a pointer to a literal.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        data_ = root_ / "data";
        log_ = root_ / "log";
        fs::create_directories(data_);
        // Three folders model three desktops: all helpers present, only xdg-open, and none at all.
        // A test switches between them with use_bin().
        make_bin("bin", {"gdbus", "xdg-open", "helper"});
        make_bin("bin-xdg", {"xdg-open"});
        make_bin("bin-none", {});
        use_bin("bin");
        ::setenv("VELKIN_FAKE_LOG", log_.c_str(), 1);
        // Starts at 2 to keep the PATH and log path just set. A value inherited from outside would
        // otherwise make the scripts sleep or fail unasked.
        for (std::size_t i = 2; i < std::size(kSaved); ++i) ::unsetenv(kSaved[i]);
    }

    void TearDown() override {
        // Tests may have moved into the data folder, so the process leaves the temporary tree
        // before it is deleted.
        fs::current_path(cwd_);
        for (std::size_t i = 0; i < std::size(kSaved); ++i) {
            if (saved_[i]) ::setenv(kSaved[i], saved_[i]->c_str(), 1);
            else ::unsetenv(kSaved[i]);
        }
        // With an error code, a failed removal does not throw out of TearDown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    void make_bin(const std::string& dir, const std::vector<std::string>& programs) {
        fs::create_directories(root_ / dir);
        for (const auto& p : programs) {
            std::string var;
            // Turns a program name into the middle part of its variables: "xdg-open" becomes
            // XDG_OPEN, since a shell variable name cannot hold a hyphen. The cast to unsigned
            // char keeps toupper defined for negative char values.
            for (char c : p) var += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            const fs::path file = root_ / dir / p;
            // The temporary stream closes at the end of this statement, so the script is fully
            // written, and no longer open for writing, before anything runs it.
            std::ofstream(file) << fake_script(var);
            ASSERT_EQ(::chmod(file.c_str(), 0755), 0);
        }
    }
    void use_bin(const std::string& dir) { ::setenv("PATH", (root_ / dir).c_str(), 1); }

    // Reads the whole log afresh each time and returns the runs in the order they were logged. A
    // log that does not exist yet gives an empty list. Records are split at line feeds, so
    // arguments used in these tests must not contain one.
    std::vector<Call> calls() const {
        std::ifstream in(log_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::vector<Call> out;
        std::string record;
        while (std::getline(ss, record, '\n')) {
            std::vector<std::string> fields;
            std::size_t start = 0;
            // Each field ends with a NUL, so empty arguments survive. A record of "helper", "123",
            // "one two" and "" has four NULs and yields four fields, the last one empty.
            for (std::size_t nul; (nul = record.find('\0', start)) != std::string::npos; start = nul + 1)
                fields.push_back(record.substr(start, nul - start));
            // Without both name and pid there is no usable run, as when the record is still being
            // written; a later poll reads it again.
            if (fields.size() < 2) continue;
            out.push_back({fields[0], static_cast<pid_t>(std::stol(fields[1])), {fields.begin() + 2, fields.end()}});
        }
        return out;
    }

    // Waits until the log holds `n` runs.
    std::vector<Call> await_calls(std::size_t n, std::chrono::milliseconds limit = 5000ms) const {
        // Returns early once enough runs are there, and otherwise whatever was found at the limit.
        // Callers therefore assert the size before they index the result; it can also be larger
        // than n.
        const auto end = std::chrono::steady_clock::now() + limit;
        auto got = calls();
        while (got.size() < n && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(20ms);
            got = calls();
        }
        return got;
    }

    fs::path root_, data_, log_, cwd_;

private:
    // Parallel to kSaved: entry i holds the former value of kSaved[i].
    std::vector<std::optional<std::string>> saved_;
};

// True once `pid` is no child of ours any more, dead or alive: the reaper has
// collected it. A child left unreaped stays in state Z with us as its parent.
// Only /proc is read, so the reaper's own waitpid is not raced.
bool reaped(pid_t pid, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // No text means the /proc entry is gone. A zombie still has one, so a missing entry shows
        // that the child was collected.
        if (stat.empty()) return true;
        // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
        std::istringstream rest(stat.substr(stat.rfind(')') + 1));
        char state = 0;
        // Stays 0 if the line cannot be parsed; that is not our pid, so such a process counts as
        // collected.
        pid_t ppid = 0;
        rest >> state >> ppid;
        // Another parent means this is not our child; the number may have been given to a new
        // process after the collection.
        if (ppid != ::getpid()) return true;
        if (std::chrono::steady_clock::now() >= end) {
            // The failure is recorded here with the last state seen, where Z stands for an ended
            // child that nobody collected.
            ADD_FAILURE() << "process " << pid << " still our child, state " << state;
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::vector<std::string> show_items_call(const std::string& uri) {
    // The last two arguments are in GVariant text form, which gdbus parses. The URI sits between
    // single quotes inside an array, so an apostrophe in a file name has to arrive as %27 or it
    // would end the string early. The final argument is two quote characters, the text form of an
    // empty string, and not an empty argument.
    return {"call",
            "--session",
            "--dest",
            "org.freedesktop.FileManager1",
            "--object-path",
            "/org/freedesktop/FileManager1",
            "--method",
            "org.freedesktop.FileManager1.ShowItems",
            "['" + uri + "']",
            "\"\""};
}

}  // namespace
#endif

TEST(FileUri, EncodesEverythingButUnreservedAndSlash) {
    const struct {
        std::string path, uri;
    } cases[] = {
        {"/A-Za-z0-9._~/x", "file:///A-Za-z0-9._~/x"},
        {"/my file's.png", "file:///my%20file%27s.png"},
        {"/caf\xc3\xa9/\"100%\"", "file:///caf%C3%A9/%22100%25%22"},
        {"/\\;?#[]@!$&()*+,=:", "file:///%5C%3B%3F%23%5B%5D%40%21%24%26%28%29%2A%2B%2C%3D%3A"},
        {"/\x01\x7f\xff\ttab", "file:///%01%7F%FF%09tab"},
    };
#ifdef _WIN32
    // Windows shows files through Explorer, no file URI: the path's encoding alone.
    for (const auto& c : cases)
        EXPECT_EQ(velkin::desktop::detail::percent_encoded(c.path), c.uri.substr(7)) << c.path;
#else
    for (const auto& c : cases) EXPECT_EQ(velkin::desktop::detail::file_uri(c.path), c.uri) << c.path;
#endif
}

namespace {
// A helper program that cannot start is refused at once (an error from the
// throwing form), and its handler never runs.
void expect_unstartable_helper_reported() {
    // Atomic because a handler would run on another thread. It is captured by reference, so it has
    // to outlive the wait further down.
    std::atomic<bool> called{false};
    EXPECT_FALSE(start_detached({"no-such-helper"}, [&called](bool) { called = true; }));
    // An empty argument list names no program and is refused in the same way, without an
    // exception.
    EXPECT_FALSE(start_detached({}));
    try {
        spawn_detached({"no-such-helper"});
        ADD_FAILURE() << "no error";
    } catch (const velkin::core::OSError& e) {
        // The message has to name the program, so that a user can tell which helper is missing.
        EXPECT_NE(std::string(e.what()).find("no-such-helper"), std::string::npos) << e.what();
    }
    // Leaves time for a handler that was wrongly scheduled to run before the flag is read.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(called);
}
}  // namespace

#ifdef _WIN32
namespace {

// What the program asked the shell to open, in place of the shell.
struct ShellCall {
    std::wstring file, parameters;
    bool operator==(const ShellCall&) const = default;
};
// Guards both the list of calls and the answer, which the recorder and the tests share.
std::mutex g_shell_lock;
std::vector<ShellCall> g_shell_calls;
// What the recorder returns to the code under test; false plays a shell that could not start
// anything.
bool g_shell_answer = true;

bool record_shell_call(const std::wstring& file, const std::wstring& parameters) {
    std::lock_guard<std::mutex> lk(g_shell_lock);
    // Recorded before answering, so refused attempts are counted too.
    g_shell_calls.push_back({file, parameters});
    return g_shell_answer;
}

// Lets googletest print a mismatch as readable text instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const ShellCall& c) {
    return out << velkin::platform::narrow(c.file) << " | " << velkin::platform::narrow(c.parameters);
}

// Records the shell's calls; a data folder; the working folder is put back.
class WindowsShell : public ::testing::Test {
protected:
    void SetUp() override {
        cwd_ = fs::current_path();
        root_ = velkin::test_support::make_temp_folder("velkin-reveal");
        data_ = root_ / "data";
        fs::create_directories(data_);
        {
            std::lock_guard<std::mutex> lk(g_shell_lock);
            // The list and the answer are global and may still hold what the previous test left,
            // so both are reset before the recorder goes in.
            g_shell_calls.clear();
            g_shell_answer = true;
        }
        velkin::platform::detail::set_shell_runner(record_shell_call);
    }
    void TearDown() override {
        velkin::platform::detail::set_shell_runner(nullptr);
        fs::current_path(cwd_);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // Hands over the recorded calls and empties the list, so each check sees only what happened
    // since the one before. The POSIX fixture differs here: its calls() can be repeated and gives
    // the same runs again.
    static std::vector<ShellCall> calls() {
        std::lock_guard<std::mutex> lk(g_shell_lock);
        std::vector<ShellCall> out;
        out.swap(g_shell_calls);
        return out;
    }
    fs::path root_, data_, cwd_;
};

}  // namespace

// Explorer reads its own command line: "/select," and the whole path in one
// pair of quotes, whatever spaces, commas or other characters it holds
// (a Windows name holds no quote). A relative path is made absolute first.
TEST_F(WindowsShell, FileIsShownSelectedInExplorer) {
    const std::vector<std::string> names = {"picture.svg", "my file's \xc3\xbc.png", "a,b , c.svg",
                                            "semi;colon & (round) [square] 100%.png", "\xe4\xb8\xad\xe6\x96\x87.svg"};
    fs::create_directories(data_ / "sub folder, two");
    for (const std::string& name : names) {
        for (const fs::path& folder : {data_, data_ / "sub folder, two"}) {
            const fs::path file = folder / velkin::platform::path_from_text(name);
            SCOPED_TRACE(velkin::platform::path_to_text(file));
            std::ofstream(file) << "x";
            reveal(file);
            // No polling here: the recorder is called before reveal() returns.
            EXPECT_EQ(calls(), (std::vector<ShellCall>{{L"explorer.exe", L"/select,\"" + file.native() + L"\""}}));
        }
    }
    // The loop above has already written picture.svg into this folder, so the bare name resolves
    // to an existing file.
    fs::current_path(data_ / "sub folder, two");
    reveal("picture.svg");
    EXPECT_EQ(calls(), (std::vector<ShellCall>{
                           {L"explorer.exe", L"/select,\"" + (data_ / "sub folder, two" / "picture.svg").native() + L"\""}}));
}

TEST_F(WindowsShell, FoldersAreCreatedThenOpened) {
    fs::create_directories(data_ / "existing");
    fs::current_path(data_);
    const struct {
        // The first is the path passed in, perhaps relative; the second is the absolute path the
        // shell must receive.
        fs::path given, opened;
    } cases[] = {
        {data_ / "existing", data_ / "existing"},
        {"existing", data_ / "existing"},
        {"new\\a\\b", data_ / "new\\a\\b"},  // relative and missing, parents included
        {"new, with comma\\c", data_ / "new, with comma\\c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(velkin::platform::path_to_text(c.given));
        reveal(c.given);
        EXPECT_TRUE(fs::is_directory(c.opened));
        // A folder is itself the thing to open, with no parameters, while a file goes through
        // explorer.exe with a select switch.
        EXPECT_EQ(calls(), (std::vector<ShellCall>{{c.opened.native(), L""}}));
    }
}

TEST_F(WindowsShell, FailuresToStartAreErrors) {
    std::ofstream(data_ / "picture.svg") << "x";
    {
        std::lock_guard<std::mutex> lk(g_shell_lock);
        g_shell_answer = false;
    }
    EXPECT_THROW(reveal(data_ / "picture.svg"), velkin::core::OSError);
    EXPECT_THROW(reveal(data_ / "folder"), velkin::core::OSError);
    // The browser call reports failure through its result, where reveal() throws.
    EXPECT_FALSE(open_in_browser("http://127.0.0.1:8123/"));
    // One call for each of the three attempts above: a refusal causes no retry and no fallback.
    EXPECT_EQ(calls().size(), 3u);
}

TEST_F(WindowsShell, FileInTheWayIsAnErrorAndNothingStarts) {
    std::ofstream(data_ / "afile") << "x";
    // A regular file stands where a parent folder is needed, so creating the target must fail,
    // directly below it as well as one level deeper.
    for (const fs::path& target : {data_ / "afile" / "sub", data_ / "afile" / "sub" / "deeper"}) {
        SCOPED_TRACE(velkin::platform::path_to_text(target));
        try {
            reveal(target);
            ADD_FAILURE() << "no error";
        } catch (const velkin::core::OSError& e) {
            EXPECT_STREQ(e.kind(), "OSError");
            EXPECT_NE(std::string(e.what()).find(velkin::platform::path_to_text(target)), std::string::npos) << e.what();
        }
    }
    EXPECT_TRUE(fs::is_regular_file(data_ / "afile"));
    EXPECT_TRUE(calls().empty());
}

// The browser gets the address through the shell, whole.
TEST_F(WindowsShell, BrowserGetsTheTargetWhole) {
    const std::string target = "http://127.0.0.1:8123/?k=a b&c='d' \"e\" \xc3\xbc";
    ASSERT_TRUE(open_in_browser(target));
    // The address is passed as the file to open, widened from UTF-8, with its blanks and quotes
    // untouched and nothing in the parameters.
    EXPECT_EQ(calls(), (std::vector<ShellCall>{{velkin::platform::widen(target), L""}}));
}

// Helper programs are looked up the way the command line would, and reaped
// with their exit status.
TEST(DesktopHelpersWindows, ReaperReportsTheExitStatusAndFailedStarts) {
    for (const auto& [status, ok] : {std::pair{"0", true}, std::pair{"3", false}}) {
        SCOPED_TRACE(status);
        // The handler runs on another thread; the promise carries its result back and lets the
        // test wait with a limit.
        std::promise<bool> result;
        auto seen = result.get_future();
        ASSERT_TRUE(start_detached({"cmd", "/c", std::string("exit ") + status}, [&result](bool ok) { result.set_value(ok); }));
        ASSERT_EQ(seen.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(seen.get(), ok);
    }
    expect_unstartable_helper_reported();
}
#else

TEST_F(DesktopHelpers, ReaperReportsTheExitStatus) {
    const struct {
        const char* status;
        bool ok;
    } cases[] = {{"0", true}, {"3", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // A fresh log for each round, so that waiting for one run cannot be satisfied by the round
        // before.
        fs::remove(log_);
        ::setenv("VELKIN_FAKE_HELPER_STATUS", c.status, 1);
        std::promise<bool> result;
        auto seen = result.get_future();
        // A shell would split the first argument at its blank and drop the empty second one.
        ASSERT_TRUE(start_detached({"helper", "one two", ""}, [&result](bool ok) { result.set_value(ok); }));
        ASSERT_EQ(seen.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(seen.get(), c.ok);
        const auto got = await_calls(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].args, (std::vector<std::string>{"one two", ""}));  // an argument vector, no shell
        EXPECT_TRUE(reaped(got[0].pid));
    }
}

TEST_F(DesktopHelpers, HandlerThatThrowsStaysOnTheReaperThread) {
    // An exception that leaves a thread's function ends the whole process, so merely reaching the
    // end of this test shows that it was caught. The child must be collected all the same.
    ASSERT_TRUE(start_detached({"helper"}, [](bool) { throw std::runtime_error("ignored"); }));
    const auto got = await_calls(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(reaped(got[0].pid));
    std::this_thread::sleep_for(100ms);  // the handler has run by now; the process is still here
}

TEST_F(DesktopHelpers, ProgramThatCannotStartIsReported) {
    expect_unstartable_helper_reported();
}

TEST_F(DesktopHelpers, BrowserGetsTheTargetAsOneArgumentAndNoTerminal) {
    const fs::path stdio = root_ / "stdio";
    ::setenv("VELKIN_FAKE_STDIO", stdio.c_str(), 1);
    const std::string target = "http://127.0.0.1:8123/?k=a b&c='d' \"e\"";
    ASSERT_TRUE(open_in_browser(target));
    const auto got = await_calls(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].program, "xdg-open");
    EXPECT_EQ(got[0].args, std::vector<std::string>{target});
    std::ifstream in(stdio);
    std::string line;
    // The script lists its descriptors 0, 1 and 2 in this order, one per line.
    for (int fd = 0; fd < 3; ++fd) {
        ASSERT_TRUE(std::getline(in, line)) << "fd " << fd;
        EXPECT_EQ(line, "/dev/null") << "fd " << fd;
    }
    EXPECT_TRUE(reaped(got[0].pid));

    // With no browser helper on PATH the result is false and nothing is thrown.
    use_bin("bin-none");
    EXPECT_FALSE(open_in_browser(target));
}

TEST_F(DesktopHelpers, FileIsShownSelectedWithoutWaiting) {
    const std::string name = "my file's \xc3\xbc.png";
    const fs::path file = data_ / name;
    std::ofstream(file) << "x";
    ::setenv("VELKIN_FAKE_GDBUS_SLEEP", "1", 1);

    const auto t0 = std::chrono::steady_clock::now();
    reveal(file);
    EXPECT_LT(seconds_since(t0), 0.5);

    const auto got = await_calls(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].program, "gdbus");
    // The temporary root holds only unreserved characters.
    EXPECT_EQ(got[0].args, show_items_call("file://" + data_.string() + "/my%20file%27s%20%C3%BC.png"));
    EXPECT_TRUE(reaped(got[0].pid));
    // A fallback would start only after gdbus has ended, so the log gets a little more time before
    // the count is checked again.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(calls().size(), 1u);  // a call that worked needs no fallback
}

TEST_F(DesktopHelpers, FailedFileManagerCallOpensTheFolderAfterwards) {
    const fs::path file = data_ / "sub" / "picture.svg";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
    ::setenv("VELKIN_FAKE_GDBUS_SLEEP", "1", 1);
    ::setenv("VELKIN_FAKE_GDBUS_STATUS", "1", 1);

    const auto t0 = std::chrono::steady_clock::now();
    reveal(file);
    EXPECT_LT(seconds_since(t0), 0.5);
    for (const auto& c : calls()) EXPECT_NE(c.program, "xdg-open") << "fallback before gdbus ended";

    const auto got = await_calls(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].program, "gdbus");
    EXPECT_EQ(got[1].program, "xdg-open");
    // The fallback gets the folder that holds the file, as a plain path and not as a URI.
    EXPECT_EQ(got[1].args, std::vector<std::string>{(data_ / "sub").string()});
    EXPECT_TRUE(reaped(got[0].pid));
    EXPECT_TRUE(reaped(got[1].pid));
}

TEST_F(DesktopHelpers, FoldersAreCreatedThenOpened) {
    fs::create_directories(data_ / "existing");
    fs::current_path(data_);
    const struct {
        fs::path given, opened;
    } cases[] = {
        {data_ / "existing", data_ / "existing"},
        {"existing", data_ / "existing"},
        {"new/a/b", data_ / "new/a/b"},  // relative and missing, parents included
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given.string());
        fs::remove(log_);
        reveal(c.given);
        EXPECT_TRUE(fs::is_directory(c.opened));
        const auto got = await_calls(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].program, "xdg-open");
        // The helper receives the absolute path even where a relative one was given.
        EXPECT_EQ(got[0].args, std::vector<std::string>{c.opened.string()});
        EXPECT_TRUE(reaped(got[0].pid));
    }
}

TEST_F(DesktopHelpers, MissingHelpers) {
    const fs::path file = data_ / "picture.svg";
    std::ofstream(file) << "x";
    const struct {
        const char* bin;
        fs::path target;
        bool fails;
    } cases[] = {
        {"bin-xdg", file, false},  // no gdbus: the folder opens at once
        {"bin-none", file, true},
        {"bin-none", data_ / "folder", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.bin) + " " + c.target.string());
        fs::remove(log_);
        use_bin(c.bin);
        if (c.fails) {
            EXPECT_THROW(reveal(c.target), velkin::core::OSError);
            // A refused call logs nothing, so there is no run to wait for.
            continue;
        }
        reveal(c.target);
        const auto got = await_calls(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].program, "xdg-open");
        // Fits the one row that succeeds, whose file lies directly in the data folder; a further
        // such row elsewhere would need its own expected folder.
        EXPECT_EQ(got[0].args, std::vector<std::string>{data_.string()});
        EXPECT_TRUE(reaped(got[0].pid));
    }
}

TEST_F(DesktopHelpers, FileInTheWayIsAnErrorAndNothingStarts) {
    std::ofstream(data_ / "afile") << "x";
    for (const fs::path& target : {data_ / "afile/sub", data_ / "afile/sub/deeper"}) {
        SCOPED_TRACE(target.string());
        try {
            reveal(target);
            ADD_FAILURE() << "no error";
        } catch (const velkin::core::OSError& e) {
            EXPECT_STREQ(e.kind(), "OSError");
            EXPECT_NE(std::string(e.what()).find(target.string()), std::string::npos) << e.what();
        }
    }
    EXPECT_TRUE(fs::is_regular_file(data_ / "afile"));
    // Absence cannot be polled for, so a helper started by mistake gets time to log itself first.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(calls().empty());
}
#endif
