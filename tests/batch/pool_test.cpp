#include "batch/pool.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <signal.h>
#include <sys/wait.h>
#endif

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "fake_convert.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system.h"
#include "tmpdir.h"
#include "tracing/options.h"

using namespace velkin::batch;
using velkin::batch::testing::TempDir;
using velkin::batch::testing::touch;
namespace platform = velkin::platform;

namespace {
// Every child was reaped (Windows, which keeps no such list: each of the
// pool's processes is gone).
bool no_children_left([[maybe_unused]] const std::vector<pid_t>& pids) {
#ifdef _WIN32
    for (pid_t p : pids)
        if (platform::process_exists(p)) return false;
    return true;
#else
    // With -1 this asks about any child. Only ECHILD means that none is left: 0 would be a child
    // still running, and a positive id one that had ended without being reaped. A child left over
    // from another test would fail the check too.
    int status;
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
#endif
}
}  // namespace

TEST(Wire, TextsRoundTripEveryByte) {
    // The explicit length 6 keeps the text from being cut at its NUL byte.
    const std::string cases[] = {"", "plain.png", "caf\xC3\xA9.png", "bad\xFF\xFE", std::string("nul\0in", 6),
                                 "line\nbreak \"quoted\""};
    for (const auto& s : cases) {
        // The JSON library refuses to dump strings that are not UTF-8, so "bad\xFF\xFE" passes
        // only if its encoded form is free of raw bytes.
        auto j = detail::encode_text(s);
        EXPECT_EQ(detail::decode_text(nlohmann::ordered_json::parse(j.dump())), s);
    }
    EXPECT_TRUE(detail::encode_text("plain").is_string());
    // Three hex digits make no whole number of bytes, which must be an error and not a shortened
    // text.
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
    // Compared with ==, so 0.1 has to survive being written as decimal text and the bytes outside
    // UTF-8 in src and tips have to return exactly.
    EXPECT_EQ(detail::result_from_json(nlohmann::ordered_json::parse(detail::result_to_json(r).dump())), r);
    // Absent tips must come back absent.
    r.tips.reset();
    EXPECT_EQ(detail::result_from_json(detail::result_to_json(r)), r);
}

TEST(WorkerPool, WorkersHaveTheirOwnProcessGroupAndAreReaped) {
    std::vector<pid_t> pids;
    {
        WorkerPool pool(2);
        pids = pool.pids();
#ifndef _WIN32  // Windows has no process groups: a worker's is a job, see TheUpscalerEndsWithItsKilledWorker
        // A worker that leads its own group is not reached by the terminal's Ctrl+C, which goes to
        // the foreground group; the main process decides when it ends.
        for (pid_t pid : pool.pids()) EXPECT_EQ(::getpgid(pid), pid);
#endif
        EXPECT_EQ(pool.idle(), 2);
    }
    // Checked after the block, since it is the pool's destructor that has to end and reap the
    // workers.
    EXPECT_TRUE(no_children_left(pids));
}

TEST(WorkerPool, EachWorkerHoldsOnlyItsOwnChannel) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows lists no other process's handles (no /proc): the one inherited handle is "
                    "RunChild's stray-handle case, through the same start";
#endif
    // With several workers a later one could inherit the sockets of those started before it.
    WorkerPool pool(3);
    for (pid_t pid : pool.pids()) {
        int sockets = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
            // An entry that cannot be read gives an empty path and is not counted, instead of
            // throwing.
            std::error_code ec;
            auto target = std::filesystem::read_symlink(e.path(), ec).string();
            if (target.rfind("socket:", 0) == 0) ++sockets;
        }
        // A second socket would be a copy of another worker's channel. It would hold that channel
        // open after its owner's death, and the end of file that tells of the death would not
        // come.
        EXPECT_EQ(sockets, 1) << "worker " << pid;
    }
}

TEST(WorkerPool, AWorkerKilledFromOutsideIsSeenAndReaped) {
    TempDir t;
    touch("in/a.png");
    std::vector<pid_t> pids;
    {
        // With a single worker the job cannot go to a healthy one.
        WorkerPool pool(1);
        pids = pool.pids();
        ASSERT_EQ(pool.pids().size(), 1u);
        platform::send_signal(pool.pids()[0], platform::KILL_SIGNAL);
        // The worker may be dead already, yet this must not throw: the loss is reported by next,
        // together with the task's number, so that the caller knows what to redo.
        pool.submit({7, "in/a.png", "out/a.svg", velkin::tracing::TraceOptions().to_json(), {"svg"}});
        auto o = pool.next();
        EXPECT_EQ(o.kind, WorkerPool::Outcome::Died);
        ASSERT_TRUE(o.task.has_value());
        EXPECT_EQ(*o.task, 7u);
        EXPECT_NE(o.how.find("signal 9"), std::string::npos) << o.how;
        EXPECT_TRUE(pool.broken());
        // After a death the pool takes no more work, so the caller has to finish the rest by other
        // means.
        EXPECT_THROW(pool.submit({8, "in/a.png", "out/a.svg", {}, {"svg"}}), std::exception);
    }
    EXPECT_TRUE(no_children_left(pids));
}

TEST(WorkerPool, MalformedStartIsRefused) {
    char marker[] = "--velkin-worker";
    char prog[] = "x";
    char notnum[] = "abc";
    char* argv[] = {prog, marker, notnum, notnum, nullptr};
    // The first call has enough arguments but no numbers in them, the second has too few. Both
    // must return 2 instead of entering the worker loop.
    EXPECT_EQ(worker_main(4, argv), 2);
    EXPECT_EQ(worker_main(2, argv), 2);
}

namespace {

// A process that runs and is not a zombie waiting for its reaper.
bool running(pid_t pid) {
#ifdef _WIN32
    return platform::process_exists(pid);
#else
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return false;
    // The program name stands in parentheses and may itself hold spaces or ')', so the last ')' is
    // the one to trust. In "42 (my prog) S 7" the state S is two characters after it.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' &&
           line[close + 2] != 'X';
#endif
}

template <class Pred>
bool within(std::chrono::seconds limit, Pred pred) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One more try, so that a condition met during the last sleep still counts.
    return pred();
}

std::filesystem::path self_program() { return platform::executable_path(); }

// The process that started `pid` (0 when it cannot be told).
pid_t parent_of(pid_t pid) {
#ifdef _WIN32
    pid_t parent = 0;
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W e{};
    // Process32FirstW fails unless the size is set beforehand.
    e.dwSize = sizeof e;
    for (BOOL more = ::Process32FirstW(snap, &e); more; more = ::Process32NextW(snap, &e))
        if (static_cast<pid_t>(e.th32ProcessID) == pid) parent = static_cast<pid_t>(e.th32ParentProcessID);
    ::CloseHandle(snap);
    return parent;
#else
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state;
    pid_t parent = 0;
    // After the name come the state and then the parent's id.
    rest >> state >> parent;
    return parent;
#endif
}

}  // namespace

// The main process dies (kill -9, or a plain SIGTERM of a program that does
// not handle it) while its workers are busy: each worker ends by itself
// within about a second and writes nothing afterwards. The pool was made on
// a thread that ended long before, and the workers outlive that thread.
TEST(WorkerPool, WorkersEndSoonAfterTheirParentDies) {
    namespace fs = std::filesystem;
#ifdef _WIN32
    // Windows ends another process one way only (TerminateProcess): SIGTERM
    // has no counterpart there.
    const int endings[] = {platform::KILL_SIGNAL};
#else
    // Neither ending lets the parent run its destructors, so nothing there closes the pool and the
    // workers have to notice by themselves.
    const int endings[] = {SIGKILL, SIGTERM};
#endif
    for (int sig : endings) {
        SCOPED_TRACE(sig);
        TempDir t;
        const fs::path dir = t.path();
        const int n = 2;
        const std::string prog = platform::path_to_text(self_program()), count = std::to_string(n);
#ifdef _WIN32
        platform::SpawnRequest launch;
        launch.program = self_program();
        launch.argv = {prog, velkin::batch::testing::POOL_PARENT_MARKER, platform::path_to_text(dir), count};
        const pid_t parent = platform::spawn(launch);
#else
        const pid_t parent = ::fork();
        ASSERT_GE(parent, 0);
        // The child goes straight into the new program. If that fails, _exit keeps it from
        // returning into the test run as a second copy of it.
        if (parent == 0) {
            ::execl(prog.c_str(), prog.c_str(), velkin::batch::testing::POOL_PARENT_MARKER, dir.c_str(),
                    count.c_str(), (char*)nullptr);
            ::_exit(127);
        }
#endif
        std::vector<pid_t> workers;
        // The pids file is renamed into place when complete, and a hold<i>.png.pid shows that job
        // i has begun. Together they mean that every worker is busy.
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
            // FAIL returns from the test, so the parent has to be ended and reaped first.
            platform::send_signal(parent, platform::KILL_SIGNAL);
            platform::wait_for_exit(parent);
            FAIL() << "the pool did not start its jobs";
        }
        // Outliving the thread that made the pool: still at work.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        // A signal tied to the starting thread, as Linux's parent-death signal is, would have
        // ended the workers by now.
        for (pid_t w : workers) EXPECT_TRUE(running(w)) << "worker " << w;

        platform::send_signal(parent, sig);
        platform::wait_for_exit(parent);
        // The workers are children of the other process, so waitpid cannot be used for them here;
        // running() looks them up by id.
        EXPECT_TRUE(within(std::chrono::seconds(10), [&] {
            for (pid_t w : workers)
                if (running(w)) return false;
            return true;
        })) << "workers outlived their parent";
        // Were one still there, it would now finish its conversion.
        for (int i = 0; i < n; ++i) touch(dir / ("hold" + std::to_string(i) + ".png.go"));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (int i = 0; i < n; ++i) EXPECT_FALSE(fs::exists(dir / ("hold" + std::to_string(i) + ".svg")));
        for (pid_t w : workers) platform::send_signal(w, platform::KILL_SIGNAL);
    }
}

// A worker killed while its upscaler hangs: the upscaler's process group (the
// upscaler and the grandchild it started; on Windows its job) ends with the
// worker.
TEST(WorkerPool, TheUpscalerEndsWithItsKilledWorker) {
    namespace fs = std::filesystem;
    fs::path upscaler_program = self_program().parent_path() / "fake_upscaler";
    // Gives the name ".exe" where this program has it, and nothing elsewhere.
    upscaler_program += self_program().extension();
    if (!fs::exists(upscaler_program)) GTEST_SKIP() << "fake_upscaler is not built";
    TempDir t;
    touch("in/upscale.png");
    const fs::path record = t.path() / "in/upscale.png.rec";
    WorkerPool pool(2);
    pool.submit({1, platform::path_to_text(t.path() / "in/upscale.png"),
                 platform::path_to_text(t.path() / "out/upscale.svg"), velkin::tracing::TraceOptions().to_json(),
                 {"svg"}});
    pid_t upscaler = 0, grandchild = 0;
    ASSERT_TRUE(within(std::chrono::seconds(30), [&] {
        // Opened anew on each try, because the upscaler may not have written its record yet or may
        // still be writing it.
        std::ifstream f(record);
        for (std::string key; f >> key;) {
            if (key == "grandchild") f >> grandchild;
        }
        return grandchild > 0;
    }));
    // The grandchild's parent is the upscaler.
    upscaler = parent_of(grandchild);
    // Rules out 0, for unknown, and 1, the process that commonly adopts orphans, before anything
    // is killed by way of this id.
    ASSERT_GT(upscaler, 1);
    // The worker holding the job is the upscaler's parent.
    const pid_t holder = parent_of(upscaler);
    ASSERT_GT(holder, 1);
    // Only the worker itself is hit, not its group, so the upscaler and the grandchild must end as
    // a consequence.
    platform::send_signal(holder, platform::KILL_SIGNAL);
    auto o = pool.next();
    EXPECT_EQ(o.kind, WorkerPool::Outcome::Died);
    pool.close();
    EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return !running(upscaler) && !running(grandchild); }))
        << "the upscaler outlived its worker";
    // Clears away what is left of the group should the check above have failed.
    platform::send_group_signal(upscaler, platform::KILL_SIGNAL);
}
