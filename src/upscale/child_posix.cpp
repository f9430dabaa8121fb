// The child-process runner of the upscaler: posix_spawn with its own process
// group, the null device on standard input, both output pipes drained, and
// the group killed when the time runs out.
#include "upscale/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <optional>
#include <thread>

#include "core/format.h"
#include "core/interrupt.h"

extern char** environ;

namespace velkin::upscale {
namespace {

using Clock = std::chrono::steady_clock;

ChildGroupObserver g_observer = nullptr;

void tell(pid_t pgid, bool running) noexcept {
    if (g_observer && pgid > 0) g_observer(static_cast<int>(pgid), running);
}

[[noreturn]] void raise_errno(int err, const std::string& what) {
    const std::string text =
        "[Errno " + std::to_string(err) + "] " + std::error_code(err, std::generic_category()).message() + ": '" +
        what + "'";
    if (err == ENOENT || err == ENOTDIR) throw core::FileNotFoundError(text);
    if (err == EACCES || err == EPERM) throw core::PermissionError(text);
    throw core::OSError(text);
}

struct Fd {
    int fd = -1;
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() noexcept {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct Pipe {
    Fd read, write;
    Pipe() {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) raise_errno(errno, "pipe");
        read.fd = p[0];
        write.fd = p[1];
    }
};

// posix_spawn's attribute and file-action records, released on every way out.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool have_actions = false, have_attr = false;
    ~SpawnSetup() {
        if (have_actions) posix_spawn_file_actions_destroy(&actions);
        if (have_attr) posix_spawnattr_destroy(&attr);
    }
};

ChildExit decode(int status) {
    ChildExit e;
    if (WIFEXITED(status)) {
        e.exited = true;
        e.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        e.signal = WTERMSIG(status);
    }
    return e;
}

// Reaps the child; EINTR is retried. Nothing when it is not ours any more.
std::optional<int> reap_blocking(pid_t pid) noexcept {
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, 0);
        if (r == pid) return status;
        if (r < 0 && errno == EINTR) continue;
        return std::nullopt;
    }
}

// A started child that is killed (with its group) and reaped unless the
// run reaped it already.
struct Running {
    pid_t pid = -1;
    bool reaped = false;
    ~Running() {
        if (pid <= 0) return;
        if (!reaped) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            reap_blocking(pid);
        }
        tell(pid, false);
    }
};

// How often a wait for the child looks at the interrupt flag.
constexpr int INTERRUPT_POLL_MS = 50;

bool interrupted(bool interruptible) { return interruptible && core::interrupt_requested(); }

// Reads whatever the open pipes hold and discards it, until both are at
// their end or `until` has passed, or, with `interruptible`, the interrupt
// flag is raised. True when both ended.
bool drain(Fd* fds[2], Clock::time_point until, bool interruptible = false) {
    char buf[65536];
    for (;;) {
        if (interrupted(interruptible)) return false;
        pollfd pf[2];
        int n = 0;
        Fd* which[2];
        for (int i = 0; i < 2; ++i)
            if (fds[i]->fd >= 0) {
                pf[n] = pollfd{fds[i]->fd, POLLIN, 0};
                which[n++] = fds[i];
            }
        if (n == 0) return true;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return false;
        const int wait_ms = (int)std::min<long long>(left.count(), interruptible ? INTERRUPT_POLL_MS : 1000000);
        const int r = ::poll(pf, (nfds_t)n, wait_ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            raise_errno(errno, "poll");
        }
        for (int i = 0; i < n; ++i) {
            if (pf[i].revents == 0) continue;
            const ssize_t got = ::read(which[i]->fd, buf, sizeof buf);
            if (got > 0) continue;
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            which[i]->reset();  // end of output, or a pipe that cannot be read
        }
    }
}

}  // namespace

void set_child_group_observer(ChildGroupObserver observer) { g_observer = observer; }

ChildExit run_child(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    if (argv.empty()) throw core::ValueError("no program to run");
    limit = std::clamp(limit, std::chrono::milliseconds(0), std::chrono::milliseconds(std::chrono::hours(24 * 365)));
    const Clock::time_point deadline = Clock::now() + limit;

    Pipe out, err;
    SpawnSetup setup;
    if (int e = posix_spawn_file_actions_init(&setup.actions)) raise_errno(e, "posix_spawn");
    setup.have_actions = true;
    if (int e = posix_spawnattr_init(&setup.attr)) raise_errno(e, "posix_spawn");
    setup.have_attr = true;

    int e = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    if (!e) e = posix_spawn_file_actions_adddup2(&setup.actions, out.write.fd, 1);
    if (!e) e = posix_spawn_file_actions_adddup2(&setup.actions, err.write.fd, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    if (!e) e = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
#endif
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (!e) e = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (!e) e = posix_spawnattr_setpgroup(&setup.attr, 0);
    if (!e) e = posix_spawnattr_setsigmask(&setup.attr, &none);
    if (!e) e = posix_spawnattr_setsigdefault(&setup.attr, &all);
    if (e) raise_errno(e, "posix_spawn");

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    Running child;
    e = ::posix_spawn(&child.pid, argv[0].c_str(), &setup.actions, &setup.attr, args.data(), environ);
    out.write.reset();
    err.write.reset();
    if (e) {
        child.pid = -1;
        raise_errno(e, argv[0]);
    }
    tell(child.pid, true);

    // Under a trace, Ctrl+C cuts the wait short: the program's group is
    // killed like at the time limit, and the run ends with the interruption.
    const bool interruptible = core::interruptible_here();
    Fd* fds[2] = {&out.read, &err.read};
    if (drain(fds, deadline, interruptible)) {
        // The output has ended; wait for the exit itself within the limit.
        auto step = std::chrono::milliseconds(1);
        for (;;) {
            int status = 0;
            const pid_t r = ::waitpid(child.pid, &status, WNOHANG);
            if (r == child.pid) {
                child.reaped = true;
                return decode(status);
            }
            if (r < 0 && errno != EINTR) {
                const int err_no = errno;
                child.reaped = true;  // not ours to wait for any more
                raise_errno(err_no, "waitpid");
            }
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero() || interrupted(interruptible)) break;
            std::this_thread::sleep_for(std::min<Clock::duration>(step, left));
            step = std::min(step * 2, std::chrono::milliseconds(50));
        }
    }

    // Out of time: the whole group goes, then the child is reaped and what
    // its group left in the pipes is read away.
    ::kill(-child.pid, SIGKILL);
    reap_blocking(child.pid);
    child.reaped = true;
    drain(fds, Clock::now() + std::chrono::seconds(2));
    if (interrupted(interruptible)) throw core::Interrupted();
    const auto secs = std::chrono::duration<double>(limit).count();
    throw TimeoutExpired("'" + argv[0] + "' timed out after " + core::format_general(secs) + " seconds");
}

}  // namespace velkin::upscale
