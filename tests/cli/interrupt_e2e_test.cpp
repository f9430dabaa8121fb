// Ctrl+C during a real batch: the executable stops handing out jobs, prints
// "Dihentikan." and ends with status 130, in the main process (one worker)
// and with a worker pool. SIGTERM and SIGHUP end the pool's conversions at
// once, and the process then dies of that signal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "imageio/encode.h"

namespace {

namespace fs = std::filesystem;

fs::path executable() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    buf[n] = '\0';
    return fs::path(buf).parent_path() / "velkinsvg";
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

// Starts a conversion of many pictures, sends SIGINT once the first result
// line is out, and collects the rest of the output.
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

TEST(InterruptEndToEnd, CtrlCStopsABatchWithStatus130) {
    const fs::path exe = executable();
    if (!fs::exists(exe)) GTEST_SKIP() << "velkinsvg is not built";
    const fs::path dir = fs::temp_directory_path() / ("velkin_int_test_" + std::to_string(::getpid()));
    fs::remove_all(dir);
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
}

}  // namespace
