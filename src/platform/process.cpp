#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
    bool have_actions = false, have_attr = false;
    ~SpawnObjects() {
        if (have_actions) posix_spawn_file_actions_destroy(&actions);
        if (have_attr) posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

pid_t spawn(const SpawnSpec& launch) {
    if (launch.argv.empty()) throw core::ValueError("spawn needs argv[0]");
    std::vector<char*> argv;
    argv.reserve(launch.argv.size() + 1);
    for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    SpawnObjects o;
    int rc = posix_spawn_file_actions_init(&o.actions);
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
        posix_spawnattr_setpgroup(&o.attr, 0);
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&o.attr, &none);
    posix_spawnattr_setsigdefault(&o.attr, &all);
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
    flags = on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
    if (::fcntl(fd, F_SETFD, flags) != 0) throw_errno("cannot set descriptor flags", errno);
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE || errno == ECONNRESET) return false;
            throw_errno("cannot write to a process", errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool LineReader::read_some(std::vector<std::string>& out) {
    if (eof_) return false;
    char chunk[65536];
    ssize_t n;
    do {
        n = ::read(fd_, chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    std::size_t old = buf_.size();
    buf_.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t i = old; i < buf_.size(); ++i) {
        if (buf_[i] != '\n') continue;
        out.emplace_back(buf_, start, i - start);
        start = i + 1;
    }
    buf_.erase(0, start);
    return true;
}

std::optional<std::string> LineReader::read_line() {
    std::vector<std::string> lines;
    // Lines already buffered come first.
    std::size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
    }
    while (read_some(lines)) {
        if (lines.empty()) continue;
        // Put back every line after the first.
        std::string rest;
        for (std::size_t i = 1; i < lines.size(); ++i) rest += lines[i] + '\n';
        buf_.insert(0, rest);
        return lines.front();
    }
    return std::nullopt;
}

bool wait_readable(const std::vector<int>& fds, int timeout_ms, std::vector<bool>& ready) {
    std::vector<struct pollfd> p(fds.size());
    for (std::size_t i = 0; i < fds.size(); ++i) p[i] = {fds[i], POLLIN, 0};
    ready.assign(fds.size(), false);
    int r = ::poll(p.data(), p.size(), timeout_ms);
    if (r < 0) {
        if (errno == EINTR) return false;
        throw_errno("cannot wait for processes", errno);
    }
    for (std::size_t i = 0; i < fds.size(); ++i)
        ready[i] = fds[i] >= 0 && (p[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
    return r > 0;
}

}  // namespace velkin::platform
