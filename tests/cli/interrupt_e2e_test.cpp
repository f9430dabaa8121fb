// Ctrl+C during a real batch: the executable stops handing out jobs, prints
// "Dihentikan." and ends with status 130, in the main process (one worker)
// and with a worker pool. SIGTERM and SIGHUP end the pool's conversions at
// once, and the process then dies of that signal. A conversion running in the
// main process stops in the middle of its trace.
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <functional>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <optional>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../support/portable.h"
#include "imageio/encode.h"

namespace {

namespace fs = std::filesystem;

fs::path executable() {
#ifdef _WIN32
    return velkin::test_support::beside_this_program("velkinsvg");
#else
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    buf[n] = '\0';
    return fs::path(buf).parent_path() / "velkinsvg";
#endif
}

void write_picture(const fs::path& p, int seed) {
    velkin::raster::Image<std::uint8_t> img(160, 200, 3, 255);
    for (int r = 0; r < img.height(); ++r)
        for (int c = 0; c < img.width(); ++c)
            if (std::hypot(r - 80.0, c - 60.0 - seed * 7) < 45) {
                img(r, c, 0) = 200;
                img(r, c, 1) = (std::uint8_t)(20 * seed);
                img(r, c, 2) = 40;
            }
    const auto bytes = velkin::imageio::encode_png(img);
    std::ofstream(p, std::ios::binary).write((const char*)bytes.data(), (std::streamsize)bytes.size());
}

struct BatchRun {
    int status = -1;       // exit status; -1 after a signal
    int signal = 0;        // the signal that ended it
    std::string out;
    std::vector<pid_t> workers;  // the worker processes seen just before the signal
};

#ifdef _WIN32
using Clock = std::chrono::steady_clock;

struct WatchedRun {
    int status = -1;  // exit status; -1 when it had to be killed
    std::string out;
    std::optional<Clock::time_point> sent;  // when the Ctrl+C went out
};

// Starts the executable with `args` in `dir`, its output in a file there,
// gives a console Ctrl+C once `ready` says so of the output, and waits for the
// end (killed after `limit`).
WatchedRun ctrl_c_when(const fs::path& exe, const fs::path& dir, const std::vector<std::string>& args,
                       const std::vector<std::pair<const char*, std::optional<std::string>>>& env,
                       const std::function<bool(const std::string&)>& ready, std::chrono::seconds limit) {
    namespace ts = velkin::test_support;
    namespace pf = velkin::platform;
    const fs::path log = dir / "run.txt";
    auto read_log = [&log] {
        std::ifstream f(log, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    };
    WatchedRun run;
    const pid_t pid = ts::start_program(exe, args, dir, log, env);
    const auto deadline = Clock::now() + limit;
    std::optional<pf::ExitStatus> st;
    while (!(st = pf::try_wait(pid))) {
        if (!run.sent && ready(read_log()) && ts::console_ctrl_c()) run.sent = Clock::now();
        if (Clock::now() > deadline) {
            pf::send_signal(pid, pf::KILL_SIGNAL);
            st = pf::wait_for_exit(pid);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    run.status = st->exited ? st->code : -1;
    run.out = read_log();
    fs::remove(log);
    return run;
}
#else
// The worker processes of `parent`: "--velkin-worker <parent> ...".
std::vector<pid_t> workers_of(pid_t parent) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream f(e.path() / "cmdline", std::ios::binary);
        std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const std::string marker = std::string("--velkin-worker") + '\0' + std::to_string(parent) + '\0';
        if (cmd.find(marker) != std::string::npos) out.push_back(std::stoi(name));
    }
    return out;
}

// Whether the process exists and is not a zombie.
bool running(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

#endif

// Starts a conversion of many pictures, sends SIGINT once the first result
// line is out, and collects the rest of the output.
#ifdef _WIN32
// (Windows: a console Ctrl+C; no other signal is sent.)
BatchRun interrupt_after_first_result(const fs::path& exe, const fs::path& dir, const char* workers) {
    const WatchedRun w = ctrl_c_when(
        exe, dir, {"convert", "in", "-o", "out", "-w", workers}, {},
        [](const std::string& out) { return out.find("[1/") != std::string::npos; }, std::chrono::seconds(120));
    BatchRun run;
    run.status = w.status;
    run.out = w.out;
    return run;
}
#else
BatchRun interrupt_after_first_result(const fs::path& exe, const fs::path& dir, const char* workers,
                                      int sig = SIGINT) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::close(fds[0]);
        ::close(fds[1]);
        if (::chdir(dir.c_str()) != 0) ::_exit(127);
        ::execl(exe.c_str(), "velkinsvg", "convert", "in", "-o", "out", "-w", workers, (char*)nullptr);
        ::_exit(127);
    }
    ::close(fds[1]);
    BatchRun run;
    bool sent = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    char buf[4096];
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 200) > 0) {
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            run.out.append(buf, (std::size_t)n);
        }
        if (!sent && run.out.find("[1/") != std::string::npos) {
            run.workers = workers_of(pid);
            ::kill(pid, sig);
            sent = true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            break;
        }
    }
    ::close(fds[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    run.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    return run;
}
#endif

// A folder for one test of the executable.
fs::path test_folder(const std::string& stem) {
#ifdef _WIN32
    return velkin::test_support::make_temp_folder(stem);
#else
    const fs::path dir = fs::temp_directory_path() / (stem + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    return dir;
#endif
}

TEST(InterruptEndToEnd, CtrlCStopsABatchWithStatus130) {
    const fs::path exe = executable();
    if (!fs::exists(exe)) GTEST_SKIP() << "velkinsvg is not built";
#ifdef _WIN32
    if (!velkin::test_support::console_carries_ctrl_c())
        GTEST_SKIP() << "no console to carry a Ctrl+C (Wine started without a terminal)";
#endif
    const fs::path dir = test_folder("velkin_int_test");
    fs::create_directories(dir / "in");
    const int count = 12;
    for (int i = 0; i < count; ++i) write_picture(dir / "in" / ("p" + std::to_string(i) + ".png"), i % 9);
    for (const char* workers : {"1", "2"}) {
        SCOPED_TRACE(std::string("workers ") + workers);
        fs::remove_all(dir / "out");
        const BatchRun run = interrupt_after_first_result(exe, dir, workers);
        EXPECT_EQ(run.status, 130) << run.out;
        EXPECT_NE(run.out.find("Dihentikan."), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("[" + std::to_string(count) + "/" + std::to_string(count) + "]"), std::string::npos)
            << "the batch ran to its end: " << run.out;
    }
    fs::remove_all(dir);
}

std::vector<fs::path> files_ending(const fs::path& dir, const std::string& tail) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
        const std::string n = e.path().filename().string();
        if (n.size() >= tail.size() && n.compare(n.size() - tail.size(), tail.size(), tail) == 0)
            out.push_back(e.path());
    }
    return out;
}

// SIGTERM (a service manager, `timeout`) and SIGHUP (a closed terminal) in
// the middle of a pooled batch: the conversions end at once, the workers are
// ended and reaped before the process itself dies of the signal, and nothing
// is written afterwards.
TEST(InterruptEndToEnd, TerminationSignalsEndTheWorkersAndThenTheProcess) {
#ifdef _WIN32
    GTEST_SKIP() << "no SIGTERM or SIGHUP to send on Windows: their counterparts are the console's close, log-off "
                    "and shut-down events, which only the system gives";
#else
    const fs::path exe = executable();
    if (!fs::exists(exe)) GTEST_SKIP() << "velkinsvg is not built";
    const fs::path dir = fs::temp_directory_path() / ("velkin_term_test_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "in");
    const int count = 12;
    for (int i = 0; i < count; ++i) write_picture(dir / "in" / ("p" + std::to_string(i) + ".png"), i % 9);
    for (int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(::strsignal(sig));
        fs::remove_all(dir / "out");
        const BatchRun run = interrupt_after_first_result(exe, dir, "3", sig);
        EXPECT_EQ(run.signal, sig) << "exit status " << run.status << "\n" << run.out;
        EXPECT_NE(run.out.find("Dihentikan."), std::string::npos) << "the batch did not unwind: " << run.out;
        EXPECT_FALSE(run.workers.empty());
        for (pid_t w : run.workers) EXPECT_FALSE(running(w)) << "worker " << w << " outlived the command";
        const auto svgs = files_ending(dir / "out", ".svg").size();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(files_ending(dir / "out", ".svg").size(), svgs) << "files written after the command ended";
        EXPECT_TRUE(files_ending(dir / "out", ".part").empty());
        for (pid_t w : run.workers) ::kill(w, SIGKILL);
    }
    fs::remove_all(dir);
#endif
}

// A picture whose trace takes long: 3000 x 3000 pixels of noisy cells in 40
// colours, some 180 000 shapes (tens of seconds on two threads).
void write_long_picture(const fs::path& p) {
    const int side = 3000, cell = 6;
    std::uint64_t state = 7;
    auto next = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (int)(state >> 33);
    };
    std::vector<std::array<int, 3>> palette(40);
    for (auto& c : palette)
        for (int& v : c) v = next() % 256;
    std::vector<int> cells((side / cell) * (side / cell));
    for (int& c : cells) c = next() % 40;
    velkin::raster::Image<std::uint8_t> img(side, side, 3);
    for (int r = 0; r < side; ++r)
        for (int c = 0; c < side; ++c) {
            const auto& ink = palette[(std::size_t)cells[(std::size_t)((r / cell) * (side / cell) + c / cell)]];
            const int noise = next() % 41 - 20;
            for (int k = 0; k < 3; ++k) img(r, c, k) = (std::uint8_t)std::clamp(ink[(std::size_t)k] + noise, 0, 255);
        }
    const auto bytes = velkin::imageio::encode_png(img);
    std::ofstream(p, std::ios::binary).write((const char*)bytes.data(), (std::streamsize)bytes.size());
}

struct SignalledRun {
    int status = -1;  // exit status; -1 after a signal
    int signal = 0;   // the signal that ended it
    std::string out;
    double seconds_after = -1.0;  // from the signal to the end
};

// Runs the executable with `args` in `dir` on two threads, sends `sig` two
// seconds after `started` appeared in its output (the conversion is then in
// the middle of its trace), and waits for the end.
#ifdef _WIN32
// (Windows: `sig` is SIGINT, a console Ctrl+C.)
SignalledRun signal_during_trace(const fs::path& exe, const fs::path& dir, const std::vector<std::string>& args,
                                 const std::string& started, int) {
    std::optional<Clock::time_point> seen;
    const WatchedRun w = ctrl_c_when(
        exe, dir, args, {{"VELKIN_THREADS", "2"}},
        [&](const std::string& out) {
            if (!seen && out.find(started) != std::string::npos) seen = Clock::now();
            return seen && Clock::now() - *seen > std::chrono::seconds(2);
        },
        std::chrono::seconds(180));
    SignalledRun run;
    if (w.sent) run.seconds_after = std::chrono::duration<double>(Clock::now() - *w.sent).count();
    run.status = w.status;
    run.out = w.out;
    return run;
}
#else
SignalledRun signal_during_trace(const fs::path& exe, const fs::path& dir, const std::vector<std::string>& args,
                                 const std::string& started, int sig) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::close(fds[0]);
        ::close(fds[1]);
        ::setenv("VELKIN_THREADS", "2", 1);
        if (::chdir(dir.c_str()) != 0) ::_exit(127);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>("velkinsvg"));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    using Clock = std::chrono::steady_clock;
    SignalledRun run;
    std::optional<Clock::time_point> seen, sent;
    const auto deadline = Clock::now() + std::chrono::seconds(180);
    char buf[4096];
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            run.out.append(buf, (std::size_t)n);
        }
        if (!seen && run.out.find(started) != std::string::npos) seen = Clock::now();
        if (seen && !sent && Clock::now() - *seen > std::chrono::seconds(2)) {
            ::kill(pid, sig);
            sent = Clock::now();
        }
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            break;
        }
    }
    ::close(fds[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (sent) run.seconds_after = std::chrono::duration<double>(Clock::now() - *sent).count();
    run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    run.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    return run;
}
#endif

// A signal in the middle of a long trace that runs in the main process (one
// worker; the watch folder with one picture): the trace stops at once and
// nothing is written. Ctrl+C ends `convert` with 130 and `watch` with its
// last line and 0; SIGTERM and SIGHUP end the process by that signal.
TEST(InterruptEndToEnd, ASignalStopsATraceInTheMainProcessAtOnce) {
    const fs::path exe = executable();
    if (!fs::exists(exe)) GTEST_SKIP() << "velkinsvg is not built";
#ifdef _WIN32
    if (!velkin::test_support::console_carries_ctrl_c())
        GTEST_SKIP() << "no console to carry a Ctrl+C (Wine started without a terminal)";
#endif
    const fs::path dir = test_folder("velkin_long_test");
    fs::create_directories(dir / "in");
    write_long_picture(dir / "in" / "long.png");
    const std::vector<std::string> convert = {"convert", "in", "-o", "out", "-w", "1"};
    const std::vector<std::string> watch = {"watch", "in", "-o", "out", "--interval", "0.1"};
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* started;
        int sig;
        int status;           // expected exit status (-1: death by the signal)
        const char* last;     // expected in the output
    } cases[] = {
        {"convert, Ctrl+C", convert, "Mengonversi", SIGINT, 130, "Dihentikan."},
#ifndef _WIN32  // Windows has only the console's Ctrl+C to send
        {"convert, SIGTERM", convert, "Mengonversi", SIGTERM, -1, "Dihentikan."},
        {"convert, SIGHUP", convert, "Mengonversi", SIGHUP, -1, "Dihentikan."},
#endif
        {"watch, Ctrl+C", watch, "Memantau folder", SIGINT, 0, "Watch berhenti."},
#ifndef _WIN32
        {"watch, SIGTERM", watch, "Memantau folder", SIGTERM, -1, "Watch berhenti."},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "out");
        const SignalledRun run = signal_during_trace(exe, dir, c.args, c.started, c.sig);
        ASSERT_GE(run.seconds_after, 0.0) << "never started: " << run.out;
        if (c.status < 0) {
            EXPECT_EQ(run.signal, c.sig) << "exit status " << run.status << "\n" << run.out;
        } else {
            EXPECT_EQ(run.status, c.status) << run.out;
        }
        EXPECT_NE(run.out.find(c.last), std::string::npos) << run.out;
        // A generous bound: the trace alone takes many times as long.
        EXPECT_LT(run.seconds_after, 5.0) << "the trace ran on after the signal";
        EXPECT_TRUE(files_ending(dir / "out", ".svg").empty()) << "the interrupted conversion was written";
        EXPECT_TRUE(files_ending(dir / "out", ".part").empty());
        EXPECT_EQ(run.out.find("] OK"), std::string::npos) << run.out;
    }
    fs::remove_all(dir);
}

}  // namespace
