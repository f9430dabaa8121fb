#include "batch/pool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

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
