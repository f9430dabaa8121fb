// Ctrl+C during a real batch: the executable stops handing out jobs, prints
// "Dihentikan." and ends with status 130, in the main process (one worker)
// and with a worker pool.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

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
    int status = -1;
    std::string out;
};

// Starts a conversion of many pictures, sends SIGINT once the first result
// line is out, and collects the rest of the output.
BatchRun interrupt_after_first_result(const fs::path& exe, const fs::path& dir, const char* workers) {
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
            ::kill(pid, SIGINT);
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

}  // namespace
