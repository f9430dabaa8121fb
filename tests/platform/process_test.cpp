/*
 * Runs real /bin/sh children, some joined to the test by a socket pair, and checks descriptor
 * inheritance, process groups, exit statuses, line reading and event waits. After spawning, the
 * test closes its own copy of the child's end, since end of input arrives only when no open copy
 * is left. Each started child is reaped once through wait_for_exit.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/errors.h"
#include "platform/event.h"

using namespace velkin::platform;

namespace {
pid_t sh(const std::string& script, int inherit, std::vector<std::string> extra = {}) {
    SpawnRequest s;
    s.program = "/bin/sh";
    // The second "sh" becomes $0 of the script, so the extra arguments start at $1.
    s.argv = {"sh", "-c", script, "sh"};
    for (auto& e : extra) s.argv.push_back(e);
    s.inherit_fd = inherit;
    return spawn(s);
}
}  // namespace

TEST(Spawn, OnlyTheNamedDescriptorIsInherited) {
    SocketPair kept = make_socket_pair();
    SocketPair other = make_socket_pair();
    // The child reports whether each descriptor is open in it.
    const std::string script =
        "for fd in \"$1\" \"$2\"; do if [ -e /proc/self/fd/$fd ]; then printf 1 >&$1; else printf 0 >&$1; fi; done; "
        "echo >&$1";
    pid_t pid = sh(script, kept.child, {std::to_string(kept.child), std::to_string(other.child)});
    close_fd(kept.child);
    LineReader reader(kept.parent);
    auto line = reader.read_line();
    ASSERT_TRUE(line.has_value());
    // The 1 is for the kept descriptor, the 0 for the other pair's, which must not be open in the
    // child.
    EXPECT_EQ(*line, "10");
    EXPECT_TRUE(wait_for_exit(pid).ok());
    EXPECT_FALSE(reader.read_line().has_value());  // end of input once the child is gone
    close_fd(kept.parent);
    close_fd(other.parent);
    close_fd(other.child);
}

TEST(Spawn, OwnProcessGroupAndDeathBySignal) {
    SocketPair pair = make_socket_pair();
    // Nothing is sent, so the child blocks in read and is still alive for the group checks and
    // try_wait below.
    pid_t pid = sh("read x <&$1", pair.child, {std::to_string(pair.child)});
    close_fd(pair.child);
    EXPECT_EQ(::getpgid(pid), pid);
    EXPECT_NE(::getpgid(pid), ::getpgrp());
    EXPECT_FALSE(try_wait(pid).has_value());
    ASSERT_TRUE(send_group_signal(pid, SIGKILL));
    ExitStatus st = wait_for_exit(pid);
    EXPECT_FALSE(st.exited);
    EXPECT_EQ(st.signal, SIGKILL);
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(st.describe().rfind("signal 9", 0), 0u);
    EXPECT_THROW(try_wait(pid), velkin::core::OSError);  // reaped once only
    // Writing to a dead peer is reported, not a SIGPIPE.
    EXPECT_FALSE(write_all(pair.parent, "hello\n"));
    close_fd(pair.parent);
}

TEST(Spawn, ExitCodeAndMissingProgram) {
    pid_t pid = sh("exit 3", -1);
    ExitStatus st = wait_for_exit(pid);
    EXPECT_TRUE(st.exited);
    EXPECT_EQ(st.code, 3);
    EXPECT_EQ(st.describe(), "exit status 3");
    SpawnRequest s;
    s.program = "/nonexistent/program";
    s.argv = {"x"};
    // A program that can't be started surfaces as an exception from spawn, not as a child's exit
    // code.
    EXPECT_THROW(spawn(s), velkin::core::OSError);
}

TEST(LineReaderTest, SplitsLinesAcrossReads) {
    SocketPair p = make_socket_pair();
    // The second line is cut between two writes and must come back whole as "two".
    ASSERT_TRUE(write_all(p.child, "one\ntw"));
    ASSERT_TRUE(write_all(p.child, "o\nthree\n"));
    close_fd(p.child);
    LineReader r(p.parent);
    EXPECT_EQ(r.read_line(), std::optional<std::string>("one"));
    EXPECT_EQ(r.read_line(), std::optional<std::string>("two"));
    EXPECT_EQ(r.read_line(), std::optional<std::string>("three"));
    EXPECT_FALSE(r.read_line().has_value());
    close_fd(p.parent);
}

TEST(EventTest, SetFromAnotherThreadWakesAWait) {
    Event e;
    EXPECT_FALSE(e.is_set());
    EXPECT_FALSE(e.wait_for(0.0));
    std::thread t([&] { e.set(); });
    // Sixty seconds is only an upper bound; the wait ends once the thread sets the event.
    EXPECT_TRUE(e.wait_for(60.0));
    t.join();
    std::vector<bool> ready;
    // The successful wait didn't consume the event: its descriptor stays readable until clear().
    EXPECT_TRUE(wait_readable({e.wait_fd()}, 0, ready));
    EXPECT_TRUE(ready[0]);
    e.clear();
    EXPECT_FALSE(e.is_set());
    EXPECT_FALSE(wait_readable({e.wait_fd()}, 0, ready));
}
