#include "batch/pool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "fake_convert.h"
#include "tmpdir.h"
#include "tracing/options.h"

using namespace velkin::batch;
using velkin::batch::testing::TempDir;
using velkin::batch::testing::touch;

namespace {
bool no_children_left() {
    int status;
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}
}  // namespace

TEST(Wire, TextsRoundTripEveryByte) {
    const std::string cases[] = {"", "plain.png", "caf\xC3\xA9.png", "bad\xFF\xFE", std::string("nul\0in", 6),
                                 "line\nbreak \"quoted\""};
    for (const auto& s : cases) {
        auto j = detail::encode_text(s);
        EXPECT_EQ(detail::decode_text(nlohmann::ordered_json::parse(j.dump())), s);
    }
    EXPECT_TRUE(detail::encode_text("plain").is_string());
    EXPECT_THROW(detail::decode_text(nlohmann::ordered_json::parse(R"({"hex":"abc"})")), std::exception);

    JobResult r;
    r.src = "a\xFF.png";
    r.dst = "o.svg";
    r.ok = true;
    r.message = "ok";
    r.seconds = 0.1;
    r.paths = 4;
    r.icons = 2;
    r.preset = "illustration";
    r.tips = std::vector<std::string>{"one", "t\xE9"};
    EXPECT_EQ(detail::result_from_json(nlohmann::ordered_json::parse(detail::result_to_json(r).dump())), r);
    r.tips.reset();
    EXPECT_EQ(detail::result_from_json(detail::result_to_json(r)), r);
}

TEST(WorkerPool, WorkersHaveTheirOwnProcessGroupAndAreReaped) {
    {
        WorkerPool pool(2);
        for (pid_t pid : pool.pids()) EXPECT_EQ(::getpgid(pid), pid);
        EXPECT_EQ(pool.idle(), 2);
    }
    EXPECT_TRUE(no_children_left());
}

TEST(WorkerPool, EachWorkerHoldsOnlyItsOwnChannel) {
    WorkerPool pool(3);
    for (pid_t pid : pool.pids()) {
        int sockets = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
            std::error_code ec;
            auto target = std::filesystem::read_symlink(e.path(), ec).string();
            if (target.rfind("socket:", 0) == 0) ++sockets;
        }
        EXPECT_EQ(sockets, 1) << "worker " << pid;
    }
}

TEST(WorkerPool, AWorkerKilledFromOutsideIsSeenAndReaped) {
    TempDir t;
    touch("in/a.png");
    {
        WorkerPool pool(1);
        ASSERT_EQ(pool.pids().size(), 1u);
        ::kill(pool.pids()[0], SIGKILL);
        pool.submit({7, "in/a.png", "out/a.svg", velkin::tracing::TraceOptions().to_json(), {"svg"}});
        auto o = pool.next();
        EXPECT_EQ(o.kind, WorkerPool::Outcome::Died);
        ASSERT_TRUE(o.task.has_value());
        EXPECT_EQ(*o.task, 7u);
        EXPECT_NE(o.how.find("signal 9"), std::string::npos) << o.how;
        EXPECT_TRUE(pool.broken());
        EXPECT_THROW(pool.submit({8, "in/a.png", "out/a.svg", {}, {"svg"}}), std::exception);
    }
    EXPECT_TRUE(no_children_left());
}

TEST(WorkerPool, MalformedStartIsRefused) {
    char marker[] = "--velkin-worker";
    char prog[] = "x";
    char notnum[] = "abc";
    char* argv[] = {prog, marker, notnum, notnum, nullptr};
    EXPECT_EQ(worker_main(4, argv), 2);
    EXPECT_EQ(worker_main(2, argv), 2);
}

namespace {

// A process that runs and is not a zombie waiting for its reaper.
bool running(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' &&
           line[close + 2] != 'X';
}

template <class Pred>
bool within(std::chrono::seconds limit, Pred pred) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

std::filesystem::path self_program() { return std::filesystem::read_symlink("/proc/self/exe"); }

}  // namespace

// The main process dies (kill -9, or a plain SIGTERM of a program that does
// not handle it) while its workers are busy: each worker ends by itself
// within about a second and writes nothing afterwards. The pool was made on
// a thread that ended long before, and the workers outlive that thread.
TEST(WorkerPool, WorkersEndSoonAfterTheirParentDies) {
    namespace fs = std::filesystem;
    for (int sig : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(sig);
        TempDir t;
        const fs::path dir = t.path();
        const int n = 2;
        const pid_t parent = ::fork();
        ASSERT_GE(parent, 0);
        if (parent == 0) {
            const std::string prog = self_program().string(), count = std::to_string(n);
            ::execl(prog.c_str(), prog.c_str(), velkin::batch::testing::POOL_PARENT_MARKER, dir.c_str(),
                    count.c_str(), (char*)nullptr);
            ::_exit(127);
        }
        std::vector<pid_t> workers;
        bool ready = within(std::chrono::seconds(30), [&] {
            if (!fs::exists(dir / "pids")) return false;
            for (int i = 0; i < n; ++i)
                if (!fs::exists(dir / ("hold" + std::to_string(i) + ".png.pid"))) return false;
            return true;
        });
        if (ready) {
            std::ifstream f(dir / "pids");
            for (pid_t p; f >> p;) workers.push_back(p);
        }
        if (!ready || workers.size() != static_cast<std::size_t>(n)) {
            ::kill(parent, SIGKILL);
            ::waitpid(parent, nullptr, 0);
            FAIL() << "the pool did not start its jobs";
        }
        // Outliving the thread that made the pool: still at work.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        for (pid_t w : workers) EXPECT_TRUE(running(w)) << "worker " << w;

        ::kill(parent, sig);
        int st = 0;
        ASSERT_EQ(::waitpid(parent, &st, 0), parent);
        EXPECT_TRUE(within(std::chrono::seconds(10), [&] {
            for (pid_t w : workers)
                if (running(w)) return false;
            return true;
        })) << "workers outlived their parent";
        // Were one still there, it would now finish its conversion.
        for (int i = 0; i < n; ++i) touch(dir / ("hold" + std::to_string(i) + ".png.go"));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (int i = 0; i < n; ++i) EXPECT_FALSE(fs::exists(dir / ("hold" + std::to_string(i) + ".svg")));
        for (pid_t w : workers) ::kill(w, SIGKILL);
    }
}

// A worker killed while its upscaler hangs: the upscaler's process group (the
// upscaler and the grandchild it started) ends with the worker.
TEST(WorkerPool, TheUpscalerEndsWithItsKilledWorker) {
    namespace fs = std::filesystem;
    if (!fs::exists(self_program().parent_path() / "fake_upscaler")) GTEST_SKIP() << "fake_upscaler is not built";
    TempDir t;
    touch("in/upscale.png");
    const fs::path record = t.path() / "in/upscale.png.rec";
    WorkerPool pool(2);
    pool.submit({1, (t.path() / "in/upscale.png").string(), (t.path() / "out/upscale.svg").string(),
                 velkin::tracing::TraceOptions().to_json(), {"svg"}});
    pid_t upscaler = 0, grandchild = 0;
    ASSERT_TRUE(within(std::chrono::seconds(30), [&] {
        std::ifstream f(record);
        for (std::string key; f >> key;) {
            if (key == "grandchild") f >> grandchild;
        }
        return grandchild > 0;
    }));
    {
        // The grandchild's parent is the upscaler.
        std::ifstream f("/proc/" + std::to_string(grandchild) + "/stat");
        std::string line;
        std::getline(f, line);
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        char state;
        rest >> state >> upscaler;
    }
    ASSERT_GT(upscaler, 1);
    // The worker holding the job is the upscaler's parent.
    pid_t holder = 0;
    {
        std::ifstream f("/proc/" + std::to_string(upscaler) + "/stat");
        std::string line;
        std::getline(f, line);
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        char state;
        rest >> state >> holder;
    }
    ASSERT_GT(holder, 1);
    ::kill(holder, SIGKILL);
    auto o = pool.next();
    EXPECT_EQ(o.kind, WorkerPool::Outcome::Died);
    pool.close();
    EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return !running(upscaler) && !running(grandchild); }))
        << "the upscaler outlived its worker";
    ::kill(-upscaler, SIGKILL);
}
