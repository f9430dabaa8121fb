/*
 * Starts, reaps and signals child processes and moves bytes over descriptors. spawn returns a pid
 * that try_wait or wait_for_exit later reaps; a child started in its own group leads it, so the
 * same pid also serves send_group_signal. No table of children is kept here: the kernel holds that
 * state, and once a child is reaped its pid may be given to another process. Expected endings,
 * such as a closed peer or a timeout, come back as false, while throw_errno turns an error number
 * into an OSError.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/errors.h"

extern char** environ;

namespace velkin::platform {

namespace {

[[noreturn]] void throw_errno(const std::string& what, int err) {
    throw core::OSError(what + ": " + std::strerror(err));
}

// posix_spawn's objects, released on every path.
struct SpawnObjects {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    // Set only after the matching init succeeded, so the destructor never destroys an object that
    // was not initialised.
    bool have_actions = false, have_attr = false;
    ~SpawnObjects() {
        if (have_actions) posix_spawn_file_actions_destroy(&actions);
        if (have_attr) posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

pid_t spawn(const SpawnRequest& launch) {
    if (launch.argv.empty()) throw core::ValueError("spawn needs argv[0]");
    std::vector<char*> argv;
    argv.reserve(launch.argv.size() + 1);
    for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
    // The array must end in a null pointer. Its other entries point into launch.argv, which has to
    // stay unchanged until the spawn call returns.
    argv.push_back(nullptr);

    SpawnObjects o;
    int rc = posix_spawn_file_actions_init(&o.actions);
    // The posix_spawn functions return the error number, so rc is passed on and not errno.
    if (rc != 0) throw_errno("cannot start a process", rc);
    o.have_actions = true;
    rc = posix_spawnattr_init(&o.attr);
    if (rc != 0) throw_errno("cannot start a process", rc);
    o.have_attr = true;

    if (launch.inherit_fd >= 0) {
        // dup2 onto itself clears close-on-exec in the child only (glibc 2.29+).
        rc = posix_spawn_file_actions_adddup2(&o.actions, launch.inherit_fd, launch.inherit_fd);
        if (rc != 0) throw_errno("cannot start a process", rc);
    }
    if (launch.null_stdio) {
        // Opened in the child, so nothing of ours is borrowed for it.
        for (int fd : {0, 1, 2}) {
            rc = posix_spawn_file_actions_addopen(&o.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
            if (rc != 0) throw_errno("cannot start a process", rc);
        }
    }
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (launch.own_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 means a new group whose id is the child's own pid.
        posix_spawnattr_setpgroup(&o.attr, 0);
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // A signal mask and ignored signals survive exec. Without this reset a child would, for
    // example, start with SIGPIPE ignored after ignore_broken_pipe ran here.
    posix_spawnattr_setsigmask(&o.attr, &none);
    posix_spawnattr_setsigdefault(&o.attr, &all);
    // The group, mask and default signals set above take effect only through their flags.
    posix_spawnattr_setflags(&o.attr, flags);

    pid_t pid = -1;
    const std::string program = launch.program.string();
    rc = launch.search_path ? posix_spawnp(&pid, program.c_str(), &o.actions, &o.attr, argv.data(), environ)
                            : posix_spawn(&pid, program.c_str(), &o.actions, &o.attr, argv.data(), environ);
    if (rc != 0) throw_errno("cannot start " + program, rc);
    return pid;
}

std::string ExitStatus::describe() const {
    if (exited) return "exit status " + std::to_string(code);
    const char* name = ::strsignal(signal);
    std::string text = "signal " + std::to_string(signal);
    if (name) text += std::string(" (") + name + ")";
    return text;
}

namespace {
// Splits a waitpid status: a child that calls exit(3) gives exited and code 3, one ended by
// SIGKILL gives signal 9 with exited left false.
ExitStatus decode(int status) {
    ExitStatus s;
    if (WIFEXITED(status)) {
        s.exited = true;
        s.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        s.signal = WTERMSIG(status);
    }
    return s;
}
}  // namespace

std::optional<ExitStatus> try_wait(pid_t pid) {
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return decode(status);
        // With WNOHANG, 0 means the child exists but has not ended yet.
        if (r == 0) return std::nullopt;
        if (errno == EINTR) continue;
        throw_errno("cannot wait for process " + std::to_string(pid), errno);
    }
}

ExitStatus wait_for_exit(pid_t pid) {
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, 0);
        if (r == pid) return decode(status);
        if (errno == EINTR) continue;
        throw_errno("cannot wait for process " + std::to_string(pid), errno);
    }
}

// The check on pid matters because kill reads 0 as the caller's own group and negative numbers as
// groups or, for -1, every process it may signal.
bool send_signal(pid_t pid, int sig) { return pid > 0 && ::kill(pid, sig) == 0; }

bool send_group_signal(pid_t pgid, int sig) { return pgid > 0 && ::kill(-pgid, sig) == 0; }

SocketPair make_socket_pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw_errno("cannot make a socket pair", errno);
    return {fds[0], fds[1]};
}

void close_fd(int& fd) noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void set_close_on_exec(int fd, bool on) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) throw_errno("cannot read descriptor flags", errno);
    // Only the close-on-exec bit changes; other descriptor flags are written back as read.
    flags = on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
    if (::fcntl(fd, F_SETFD, flags) != 0) throw_errno("cannot set descriptor flags", errno);
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        // send works on sockets only; a pipe answers ENOTSOCK and is written with write.
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE || errno == ECONNRESET) return false;
            throw_errno("cannot write to a process", errno);
        }
        // A call may take only part of the bytes: if 4 of 10 went out, the loop goes on with the
        // last 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

long long inheritable_id(int fd) { return fd; }

// The range is checked before the cast, so a large number cannot wrap into a valid descriptor:
// 1048576 is accepted, 1048577 gives -1.
int adopt_inherited(long long id) { return id >= 0 && id <= (1 << 20) ? static_cast<int>(id) : -1; }

pid_t current_process_id() { return ::getpid(); }

bool process_exists(pid_t pid) {
    if (pid <= 0) return false;
    // Signal 0 sends nothing and only checks the target. A child that ended but is not yet reaped
    // still counts as existing.
    if (::kill(pid, 0) == 0) return true;
    return errno == EPERM;
}

// When a parent ends, the kernel gives its children a new parent, so getppid stops matching.
bool parent_alive(pid_t parent) { return ::getppid() == parent; }

namespace {
// How often the parent watch looks at getppid when it has no pidfd.
constexpr int PARENT_POLL_MS = 200;
}  // namespace

// A pidfd of the parent becomes readable when the parent ends, whichever of
// its threads made the pool; without pidfds (old kernels, filters) getppid
// is polled.
void watch_parent(pid_t parent, void (*on_gone)()) {
    if (::getppid() != parent) on_gone();
    int pidfd = -1;
#ifdef SYS_pidfd_open
    // On failure this is -1, which selects the polling branch in the thread.
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
#endif
    // The parent may have ended (and its id been given out again) before the
    // pidfd was made: once we are re-parented getppid tells.
    if (::getppid() != parent) on_gone();
    // The thread outlives this call, so it captures copies and is detached.
    std::thread([parent, pidfd, on_gone] {
        for (;;) {
            if (pidfd >= 0) {
                pollfd p{pidfd, POLLIN, 0};
                // The wait ends after a second at the latest, so getppid is also checked when the
                // pidfd reports nothing or poll fails.
                const int r = ::poll(&p, 1, 1000);
                if (r > 0) on_gone();
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(PARENT_POLL_MS));
            }
            if (::getppid() != parent) on_gone();
        }
    }).detach();
}

void end_orphan(int child_group) {
    // The child's group goes first, since the next kill can end this process too.
    if (child_group > 0) ::kill(-child_group, SIGKILL);
    // Only a group leader kills its group; otherwise signal 0's target would be a group led by
    // some other process, perhaps the parent's.
    if (::getpgrp() == ::getpid()) ::kill(0, SIGKILL);
    ::_exit(0);
}

void limit_data_memory(std::uint64_t bytes) {
    const rlim_t b = static_cast<rlim_t>(bytes);
    rlimit lim{b, b};
    rlimit old{};
    // An unprivileged process cannot raise its hard limit, and setrlimit would refuse the whole
    // request. Asking for 4 GiB under a hard limit of 2 GiB therefore sets both limits to 2 GiB.
    if (::getrlimit(RLIMIT_DATA, &old) == 0 && old.rlim_max != RLIM_INFINITY && old.rlim_max < b)
        lim.rlim_cur = lim.rlim_max = old.rlim_max;
    (void)::setrlimit(RLIMIT_DATA, &lim);
}

void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

namespace detail {
long read_bytes(int fd, char* buf, std::size_t size) {
    ssize_t n;
    do {
        n = ::read(fd, buf, size);
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}
}  // namespace detail

bool wait_readable(const std::vector<int>& fds, int timeout_ms, std::vector<bool>& ready) {
    std::vector<struct pollfd> p(fds.size());
    // poll skips negative descriptors, so they can stay in the list and p, fds and ready share one
    // index.
    for (std::size_t i = 0; i < fds.size(); ++i) p[i] = {fds[i], POLLIN, 0};
    ready.assign(fds.size(), false);
    int r = ::poll(p.data(), p.size(), timeout_ms);
    if (r < 0) {
        if (errno == EINTR) return false;
        throw_errno("cannot wait for processes", errno);
    }
    // Hang-ups and errors count as ready too, so that the caller's next read finds the end or the
    // error instead of waiting on.
    for (std::size_t i = 0; i < fds.size(); ++i)
        ready[i] = fds[i] >= 0 && (p[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
    return r > 0;
}

}  // namespace velkin::platform
