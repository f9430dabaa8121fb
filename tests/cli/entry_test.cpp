/*
 * Checks the command line from two sides: in process, by calling run_main with fake batch hooks
 * and string streams, and from outside, by starting the built velkinsvg executable in a temporary
 * folder. The in-process tests judge by status, both output texts and the counters the fakes fill
 * in, so they convert no picture. On POSIX, the cases that close descriptors or die of a signal
 * run in a forked child, whose wait status carries the verdict. The Executable fixture makes a new
 * folder before each test and removes it afterwards; its tests read exit statuses, log text and
 * files on disk.
 */
#include "cli/entry.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/portable.h"
#include "batch/convlog.h"
#include "cli/interrupt.h"
#include "core/errors.h"
#include "fakes.h"

namespace velkin::cli {
namespace {

namespace fs = std::filesystem;
using fakes::Calls;
using fakes::fake_hooks;

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// The program name differs from the "velkinsvg" of the main parser on purpose of the checks: an
// error that starts with "velkinsvg-test" came from the preset pre-parser, the one that reports
// under the name given here.
Outcome run(const std::vector<std::string>& args, const BatchHooks& h) {
    std::ostringstream out, err;
    const int status = run_main(args, "velkinsvg-test", h, out, err);
    return {status, out.str(), err.str()};
}

TEST(Entry, WebStartsAreNotBuiltYet) {
    Calls calls;
    BatchHooks h = fake_hooks(calls);
    // The third start shows that options after web are not acted on while no web_main hook is set:
    // neither the version nor the help reaches standard output.
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"web"}, {"web", "--version", "-h"}}) {
        const Outcome r = run(args, h);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.out.empty());
        EXPECT_NE(r.err.find("not built yet"), std::string::npos);
    }
    // Building the command parser asks for the default worker count, so zero calls means these
    // starts returned before any parser was built.
    EXPECT_EQ(calls.default_workers, 0);

    std::vector<bool> asked;
    h.web_main = [&asked](bool open_browser) {
        asked.push_back(open_browser);
        // A status that no other path in this test gives, so a 7 below can only have come through
        // the hook.
        return 7;
    };
    EXPECT_EQ(run({}, h).status, 7);
    EXPECT_EQ(run({"web", "--no-browser"}, h).status, 7);
    EXPECT_EQ(asked, (std::vector<bool>{true, false}));
    // Only the exact word web: anything else is parsed as a command line.
    for (const auto& args : std::vector<std::vector<std::string>>{{"Web"}, {"WEB"}, {"--no-browser"}}) {
        const Outcome r = run(args, h);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_NE(r.err.find("velkinsvg: error: "), std::string::npos) << r.err;
    }
    // Still two entries: none of the three starts above reached web_main.
    EXPECT_EQ(asked.size(), 2u);
}

TEST(Entry, VersionHelpAndUsageErrors) {
    Calls calls;
    const BatchHooks h = fake_hooks(calls);
    Outcome r = run({"--version"}, h);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "velkinSVG 1.18.3\n");
    EXPECT_TRUE(r.err.empty());

    r = run({"-h"}, h);
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 can match only at the very start, which makes this a prefix test; the
    // same form is used further down.
    EXPECT_EQ(r.out.rfind("usage: velkinsvg [-h] [--version] {convert,watch} ...\n\nBatch PNG to SVG: ", 0), 0u);

    // The counter runs on over all calls that share these hooks, so the help run is measured as a
    // difference.
    const int asked = calls.default_workers;
    r = run({"convert", "--help"}, h);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("parallel processes (default 5)"), std::string::npos);
    EXPECT_EQ(calls.default_workers - asked, 2);  // once per subcommand

    // err_part may sit anywhere in the error text. Where it begins with a program name, it also
    // pins down which parser refused the line.
    struct Case {
        std::vector<std::string> args;
        std::string err_part;
    };
    // In the first case the preset is a valid one, so the pre-parser lets it pass and the main
    // parser refuses it for standing before the command word. The interval 1e400 is beyond the
    // range of a double, hence its place beside inf.
    const std::vector<Case> cases = {
        {{"--preset", "illustration", "convert", "a.png", "-o", "out"}, "velkinsvg: error: "},
        {{"convert", "a.png", "-o", "out", "--preset", "nonsense"},
         "velkinsvg-test: error: argument --preset: invalid choice: 'nonsense'"},
        {{"convert", "a.png", "--preset"}, "velkinsvg-test: error: argument --preset: expected one argument"},
        {{"convert", "a.png"}, "velkinsvg convert: error: the following arguments are required: -o/--output"},
        {{"convert", "-o", "out"}, "the following arguments are required: inputs"},
        {{"convert", "a.png", "-o", "out", "--colors", "2.5"}, "argument --colors: invalid int value: '2.5'"},
        {{"convert", "a.png", "-o", "out", "--engine", "pixels"}, "argument --engine: invalid choice: 'pixels'"},
        {{"convert", "a.png", "-o", "out", "--interval", "3"}, "velkinsvg: error: unrecognized arguments: --interval\n"},
        {{"watch", "a", "b", "-o", "out"}, "unrecognized arguments: b"},
        {{"watch", "a", "-o", "out", "--overwrite"}, "unrecognized arguments: --overwrite"},
        // An interval that is no finite number is refused like any other non-number.
        {{"watch", "a", "-o", "out", "--interval", "abc"}, "argument --interval: invalid float value: 'abc'\n"},
        {{"watch", "a", "-o", "out", "--interval", "nan"}, "argument --interval: invalid float value: 'nan'\n"},
        {{"watch", "a", "-o", "out", "--interval", "inf"}, "argument --interval: invalid float value: 'inf'\n"},
        {{"watch", "a", "-o", "out", "--interval=-inf"}, "argument --interval: invalid float value: '-inf'\n"},
        {{"watch", "a", "-o", "out", "--interval", "1e400"}, "argument --interval: invalid float value: '1e400'\n"},
    };
    for (const auto& c : cases) {
        r = run(c.args, h);
        EXPECT_EQ(r.status, 2) << c.err_part;
        EXPECT_TRUE(r.out.empty());
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("usage: "), std::string::npos);
    }
    // The pre-parser's usage names the executable file and only --preset.
    r = run({"convert", "a.png", "-o", "out", "--preset", "nonsense"}, h);
    EXPECT_EQ(r.err.rfind("usage: velkinsvg-test", 0), 0u);
    EXPECT_EQ(r.err.find("--colors"), std::string::npos);
    // Neither counter can be negative, so a sum of zero proves that no refused line got as far as
    // a batch or a watch.
    EXPECT_EQ(calls.run_jobs + calls.watch_folder, 0);
}

TEST(Entry, DispatchAndEscapingErrors) {
    Calls calls;
    BatchHooks h = fake_hooks(calls, 1);
    Outcome r = run({"convert", "a.png", "-o", "out", "--preset", "illustration"}, h);
    EXPECT_EQ(r.status, 0);
    // With no other tracing option on the line, the options handed to the batch must equal the
    // bare preset.
    EXPECT_EQ(calls.options_passed, tracing::TraceOptions::for_preset("illustration"));
    EXPECT_NE(r.out.find("Selesai: 1 berhasil"), std::string::npos);

    r = run({"watch", "hot", "-o", "out"}, h);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(calls.watch_folder, 1);

    // The log is written after the jobs have run, so this error leaves the command late. It must
    // still come back as status 1 and a single line made of the error's type and text.
    h.write_log = [](const fs::path&, const std::vector<batch::JobResult>&) {
        throw core::PermissionError("cannot write the log");
    };
    r = run({"convert", "a.png", "-o", "out"}, h);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "PermissionError: cannot write the log\n");
}

#ifndef _WIN32
// Runs `body` in a child process; returns its wait status.
template <typename Fn>
int in_child(Fn body) {
    // Text waiting in the stdio buffers would be copied into the child by the fork and could then
    // be printed twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A body that simply returns counts as success. Leaving by _exit keeps the child from
        // running the test program's own exit handlers and the remaining tests.
        body();
        ::_exit(0);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    return st;
}

#endif

TEST(Entry, ClosedStandardStreamsGetTheNullDevice) {
#ifdef _WIN32
    GTEST_SKIP() << "closing this process's own descriptors needs fork on Windows; "
                    "Executable.RunsWithClosedStandardStreams starts velkinsvg.exe without standard handles";
#else
    // Descriptor 1 stays open, so the gaps lie on both sides of it. Each failing step has its own
    // exit code, which shows up in the final comparison.
    const int st = in_child([] {
        ::close(0);
        ::close(2);
        ensure_standard_streams();
        struct stat null_st {}, s0 {}, s1 {}, s2 {};
        if (::stat("/dev/null", &null_st) != 0) ::_exit(10);
        if (::fstat(0, &s0) != 0 || ::fstat(1, &s1) != 0 || ::fstat(2, &s2) != 0) ::_exit(11);
        // st_rdev identifies the device behind a descriptor, so equal values mean the null device,
        // however it was opened. Descriptor 1 needs only to be open.
        if (s0.st_rdev != null_st.st_rdev || s2.st_rdev != null_st.st_rdev) ::_exit(12);
        // The next descriptor made is above the standard three.
        int p[2];
        // POSIX hands out the lowest free number, so a first pipe end below 3 would reveal a
        // standard descriptor left closed.
        if (::pipe(p) != 0 || p[0] < 3) ::_exit(14);
        ::_exit(0);
    });
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
#endif
}

TEST(Entry, CtrlCOutsideAGuardedRunEndsBySigint) {
#ifdef _WIN32
    GTEST_SKIP() << "raise(SIGINT) does not reach the console's Ctrl+C handler on Windows, and a death by a signal "
                    "needs fork";
#else
    const int st = in_child([] {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);  // the report goes nowhere
        install_interrupt_handler();
        {
            // While the guard lives, SIGINT must do no more than set its flag; code 20 reports
            // that it did not. The block ends the guard before the second raise, which must then
            // kill the process, and code 21 means that it survived.
            InterruptScope guard;
            ::raise(SIGINT);  // only raises the flag
            if (!guard.interrupted()) ::_exit(20);
        }
        ::raise(SIGINT);
        ::_exit(21);
    });
    // The child has to die of the signal itself, not exit with a number, so that a waiting parent
    // can tell an interrupt from an ordinary failure.
    ASSERT_TRUE(WIFSIGNALED(st)) << st;
    EXPECT_EQ(WTERMSIG(st), SIGINT);
#endif
}

// End to end through the executable built beside this test program.
class Executable : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef _WIN32
        exe_ = test_support::beside_this_program("velkinsvg");
        if (!fs::exists(exe_)) GTEST_SKIP() << "velkinsvg.exe is not built";
        dir_ = test_support::make_temp_folder("velkin_cli_test");
#else
        char buf[4096];
        // readlink adds no terminating zero, so one byte of the buffer is kept back for it.
        const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        ASSERT_GT(n, 0);
        buf[n] = '\0';
        exe_ = fs::path(buf).parent_path() / "velkinsvg";
        if (!fs::exists(exe_)) GTEST_SKIP() << "velkinsvg is not built";
        // The process number keeps test programs that run at the same time apart. A number can
        // come round again, so leftovers under the same name are cleared first.
        dir_ = fs::temp_directory_path() / ("velkin_cli_test_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
#endif
        fs::create_directories(dir_ / "in");
    }
    void TearDown() override {
        // TearDown also runs after SetUp has skipped or failed, and dir_ is still empty then.
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    // Runs the executable in dir_ with `args` (shell words); returns the exit
    // status and the captured output.
    int exec(const std::string& args, std::string* out = nullptr, const std::string& redirect = "") {
        const fs::path log = dir_ / "stdout.txt";
#ifdef _WIN32
        // A redirection closes the standard streams: a start without standard handles.
        const int st = test_support::run_program(exe_, test_support::words(args), dir_, redirect.empty() ? log : fs::path());
        if (out) {
            std::ifstream f(log);
            std::stringstream ss;
            ss << f.rdbuf();
            *out = ss.str();
        }
        return st;
#else
        // The shell applies redirections from left to right, so `redirect` stands last to override
        // the log. With "1>&- 2>&-" the log is created but stays empty.
        const std::string cmd = "cd '" + dir_.string() + "' && '" + exe_.string() + "' " + args + " >'" +
                                log.string() + "' 2>&1 " + redirect;
        const int st = std::system(cmd.c_str());
        if (out) {
            std::ifstream f(log);
            std::stringstream ss;
            ss << f.rdbuf();
            *out = ss.str();
        }
        // std::system returns a wait status, not an exit code; -1 stands for a shell that did not
        // exit normally.
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
#endif
    }
    void write(const fs::path& rel, const std::string& bytes) {
        fs::create_directories((dir_ / rel).parent_path());
        // The unnamed stream is closed at the end of the statement, so the file is complete before
        // the executable starts. Binary mode keeps the bytes as given.
        std::ofstream(dir_ / rel, std::ios::binary) << bytes;
    }
    fs::path exe_, dir_;
};

TEST_F(Executable, ExitStatuses) {
    std::string out;
    EXPECT_EQ(exec("--version", &out), 0);
    EXPECT_EQ(out, "velkinSVG 1.18.3\n");
    // A missing -o is a usage error and gives 2, while a complete line that finds no picture in
    // the still empty folder gives 1.
    EXPECT_EQ(exec("convert in", &out), 2);
    EXPECT_EQ(exec("convert in -o out", &out), 1);
    EXPECT_EQ(out, "Tidak ada gambar (png, jpg, jpeg, webp, bmp, tif, gif) di input.\n");

    // Outputs already there: skipped, nothing to do.
    write("in/a.png", "not really a picture");
    // The result's name alone decides the skip: a.png is no real picture, yet the run ends with 0
    // because it is never converted.
    write("out/a.svg", "<svg/>");
    EXPECT_EQ(exec("convert in -o out", &out), 0);
    EXPECT_EQ(out,
              "1 file dilewati karena hasilnya sudah ada (pakai --overwrite untuk mengulang).\n"
              "Tidak ada yang perlu dikonversi.\n");
    EXPECT_FALSE(fs::exists(dir_ / "out" / batch::LOG_NAME));

    // Bad pictures fail one by one, are logged, and give status 1.
    write("in/empty.png", "");
    write("in/notes.png", "some notes\n");
    // --overwrite brings a.png back, so three files are tried and all fail. Two processes may
    // finish in either order, so the checks below leave out the running number.
    EXPECT_EQ(exec("convert in -o out --overwrite -w 2", &out), 1);
    EXPECT_NE(out.find("Mengonversi 3 gambar dengan 2 proses paralel -> out\n"), std::string::npos) << out;
    EXPECT_NE(out.find("] GAGAL notes.png: "), std::string::npos) << out;
    EXPECT_NE(out.find("] GAGAL empty.png: "), std::string::npos) << out;
    EXPECT_NE(out.find("\nSelesai: 0 berhasil, 3 gagal, 0 dilewati.\n"), std::string::npos) << out;
    std::ifstream log(dir_ / "out" / batch::LOG_NAME);
    int rows = 0;
    for (std::string line; std::getline(log, line);) ++rows;
    // One line more than the three pictures tried.
    EXPECT_EQ(rows, 4);

    // JPG previews into the source folder are refused on standard output.
    EXPECT_EQ(exec("convert in -o in --jpg", &out), 2);
    EXPECT_FALSE(out.empty());
}

TEST_F(Executable, RunsWithClosedStandardStreams) {
    // The file is no picture, so the status 1 expected below comes from the failed conversion, not
    // from the closed streams.
    write("in/a.png", "x");
    // Neither a closed input nor closed outputs break a run (or let a pipe of
    // the worker pool take their numbers).
    EXPECT_EQ(exec("convert in -o out -w 2", nullptr, "<&- 1>&- 2>&-"), 1);
    // With the outputs closed, the log file is the evidence that the batch ran through to its end.
    EXPECT_TRUE(fs::exists(dir_ / "out" / batch::LOG_NAME));
}

TEST_F(Executable, CtrlCEndsAWatchWhateverItsInterval) {
    // The interval is brought into 0.1 .. 86400 seconds: 0 and below used to
    // rescan without a pause at full processor use, and a huge one never
    // scanned again. The start line shows the interval used.
    struct Case {
        const char* given;
        const char* shown;
    };
    // 1e308 is huge but finite, so it passes the parser, unlike 1e400, and is then lowered to
    // 86400.
    const std::vector<Case> cases = {{"0", "0.1"}, {"-1", "0.1"}, {"1e308", "86400"}};
    const fs::path log = dir_ / "watch.txt";
    auto read_log = [&log] {
        std::ifstream f(log);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    };
#ifdef _WIN32
    if (!test_support::console_carries_ctrl_c())
        GTEST_SKIP() << "no console to carry a Ctrl+C (Wine started without a terminal)";
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
#ifdef _WIN32
        const pid_t pid = test_support::start_program(exe_, {"watch", "in", "-o", "out", "--interval", c.given}, dir_, log);
        // A handle opened while the process lives can still be asked for its processor time after
        // it has ended.
        const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
#else
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The cases share one log file. Emptying it keeps the start line of the case before
            // from being taken for this one's.
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::setpgid(0, 0);
            if (::chdir(dir_.c_str()) != 0) ::_exit(90);
            ::execl(exe_.c_str(), "velkinsvg", "watch", "in", "-o", "out", "--interval", c.given, (char*)nullptr);
            ::_exit(91);
        }
#endif
        // Wait (up to a minute) until the watch has printed its start line,
        // then let it run for a second.
        std::string text;
        for (int i = 0; i < 600 && text.find("Memantau") == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            text = read_log();
        }
        EXPECT_EQ(text.rfind(std::string("Memantau folder in (cek tiap ") + c.shown + " detik). ", 0), 0u) << text;
        std::this_thread::sleep_for(std::chrono::seconds(1));
#ifdef _WIN32
        EXPECT_TRUE(test_support::console_ctrl_c());
        const platform::ExitStatus st = platform::wait_for_exit(pid);
        EXPECT_EQ(st.code, 0);
        // The processor time may be unavailable here, and the bound is then left out.
        const std::optional<double> cpu = test_support::processor_seconds(process);
        ::CloseHandle(process);
        if (cpu) {
            EXPECT_LT(*cpu, 0.5) << "processor seconds of the watch";
        }
#else
        ::kill(pid, SIGINT);
        int st = 0;
        // wait4 reports the usage of this one child, so the earlier cases do not add to the sum.
        struct rusage use {};
        ::wait4(pid, &st, 0, &use);
        ASSERT_TRUE(WIFEXITED(st)) << st;
        EXPECT_EQ(WEXITSTATUS(st), 0);
        const double cpu = (double)use.ru_utime.tv_sec + use.ru_utime.tv_usec / 1e6 + (double)use.ru_stime.tv_sec +
                           use.ru_stime.tv_usec / 1e6;
        // The watch has run for about a second, so a loop without a pause would use close to one
        // processor second, while a paced one stays far below half.
        EXPECT_LT(cpu, 0.5) << "processor seconds of the watch";
#endif
        text = read_log();
        const std::string stop = "Watch berhenti.\n";
        // A shorter text would make the unsigned subtraction below wrap round, and substr would
        // throw.
        ASSERT_GE(text.size(), stop.size());
        EXPECT_EQ(text.substr(text.size() - stop.size()), stop);
        // find gives the first occurrence, so finding it at the very end rules out an earlier one.
        EXPECT_EQ(text.find(stop), text.size() - stop.size());  // printed once
    }
}

}  // namespace
}  // namespace velkin::cli
