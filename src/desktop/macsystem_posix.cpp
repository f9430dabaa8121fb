#include "desktop/macsystem.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/errors.h"
#include "platform/system.h"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

extern char** environ;

namespace velkin::desktop {

namespace {

[[noreturn]] void throw_errno(const std::string& what, int err) {
    throw core::OSError(what + ": " + std::strerror(err));
}

// A descriptor closed when it goes out of scope.
struct Fd {
    int fd = -1;
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// A pipe whose two ends are close-on-exec, so that no other child inherits
// them. macOS has no pipe2: there a child started by another thread between
// pipe() and fcntl() could inherit an end, which is why the reading loop of
// run() does not rely on end-of-file alone.
void make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
#ifdef __linux__
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno("cannot make a pipe", errno);
#else
    if (::pipe(fds) != 0) throw_errno("cannot make a pipe", errno);
    for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
    read_end.fd = fds[0];
    write_end.fd = fds[1];
}

// posix_spawn's objects, released on every path.
struct SpawnObjects {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool have_actions = false, have_attr = false;
    SpawnObjects() {
        int rc = posix_spawn_file_actions_init(&actions);
        if (rc != 0) throw_errno("cannot start a process", rc);
        have_actions = true;
        rc = posix_spawnattr_init(&attr);
        if (rc != 0) throw_errno("cannot start a process", rc);
        have_attr = true;
    }
    ~SpawnObjects() {
        if (have_actions) posix_spawn_file_actions_destroy(&actions);
        if (have_attr) posix_spawnattr_destroy(&attr);
    }
    SpawnObjects(const SpawnObjects&) = delete;
    SpawnObjects& operator=(const SpawnObjects&) = delete;

    void check(int rc) const {
        if (rc != 0) throw_errno("cannot start a process", rc);
    }
    void open_null(int fd) { check(posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0)); }
    void dup_onto(int from, int to) { check(posix_spawn_file_actions_adddup2(&actions, from, to)); }

    // Default signal dispositions and an empty mask in the child, plus `extra`.
    void set_flags(short extra) {
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra;
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
        flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;  // macOS: only what the actions name reaches the child
#endif
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        check(posix_spawnattr_setsigmask(&attr, &none));
        check(posix_spawnattr_setsigdefault(&attr, &all));
        if (extra & POSIX_SPAWN_SETPGROUP) check(posix_spawnattr_setpgroup(&attr, 0));
        check(posix_spawnattr_setflags(&attr, flags));
    }

    pid_t spawn(const std::vector<std::string>& args) {
        if (args.empty() || args.front().empty()) throw core::ValueError("no program to start");
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, args.front().c_str(), &actions, &attr, argv.data(), environ);
        if (rc != 0) throw_errno("cannot start " + args.front(), rc);
        return pid;
    }
};

int decode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Waits for our child; its decoded status.
int wait_child(pid_t pid) {
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, 0);
        if (r == pid) return decode(status);
        if (errno != EINTR) throw_errno("cannot wait for " + std::to_string(pid), errno);
    }
}

// Appends what can be read now; false at end of input or on a read error.
bool read_available(int fd, std::string& into) {
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            into.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

double seconds_of(const struct timespec& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct stat stat_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw_errno("cannot read the status of " + path.string(), errno);
    return st;
}

class RealMacSystem final : public MacSystem {
public:
    RunResult run(const std::vector<std::string>& argv) override {
        Fd out_r, out_w, err_r, err_w;
        make_pipe(out_r, out_w);
        make_pipe(err_r, err_w);
        pid_t pid = -1;
        {
            SpawnObjects o;
            o.open_null(0);
            o.dup_onto(out_w.fd, 1);
            o.dup_onto(err_w.fd, 2);
            o.set_flags(0);
            pid = o.spawn(argv);
        }
        out_w.reset();
        err_w.reset();

        // Both outputs are read together so that neither pipe fills up. Once
        // the child has ended, what is left in the pipes is read and the loop
        // ends even if some other process still holds a write end.
        RunResult result;
        std::optional<int> status;
        Fd* fds[2] = {&out_r, &err_r};
        std::string* into[2] = {&result.out, &result.err};
        while (out_r.fd >= 0 || err_r.fd >= 0) {
            pollfd p[2];
            for (int i = 0; i < 2; ++i) p[i] = {fds[i]->fd, POLLIN, 0};
            const int r = ::poll(p, 2, status ? 0 : 200);
            if (r < 0 && errno != EINTR) break;
            for (int i = 0; i < 2; ++i)
                if (fds[i]->fd >= 0 && (p[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)))
                    if (!read_available(fds[i]->fd, *into[i])) fds[i]->reset();
            if (r != 0) continue;
            if (status) break;  // ended, and nothing more came: done
            int raw = 0;
            const pid_t w = ::waitpid(pid, &raw, WNOHANG);
            if (w == pid) {
                status = decode(raw);
                for (Fd* f : fds)
                    if (f->fd >= 0) ::fcntl(f->fd, F_SETFL, ::fcntl(f->fd, F_GETFL) | O_NONBLOCK);
            }
        }
        result.status = status ? *status : wait_child(pid);
        return result;
    }

    void start(const std::vector<std::string>& argv, bool new_session) override {
        pid_t pid = -1;
        {
            SpawnObjects o;
            for (int fd : {0, 1, 2}) o.open_null(fd);
#ifdef POSIX_SPAWN_SETSID
            o.set_flags(new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP);
#else
            (void)new_session;
            o.set_flags(POSIX_SPAWN_SETPGROUP);
#endif
            pid = o.spawn(argv);
        }
        // Not waited for, but reaped when it ends, so no zombie stays behind
        // while this process runs on.
        try {
            std::thread([pid] {
                int status = 0;
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
            }).detach();
        } catch (const std::system_error&) {
            // No thread for the reaper: the child is left for the end of this process.
        }
    }

    std::filesystem::path applications() const override { return "/Applications"; }
    std::filesystem::path volumes() const override { return "/Volumes"; }

    std::optional<std::string> environment(const std::string& name) const override {
        const char* v = std::getenv(name.c_str());
        if (!v) return std::nullopt;
        return std::string(v);
    }

    std::filesystem::path executable() const override {
#ifdef __APPLE__
        std::uint32_t size = 0;
        _NSGetExecutablePath(nullptr, &size);
        std::string buf(size, '\0');
        if (size == 0 || _NSGetExecutablePath(buf.data(), &size) != 0) return {};
        buf.resize(std::strlen(buf.c_str()));
        return buf;
#else
        return platform::executable_path();
#endif
    }

    double modified_time(const std::filesystem::path& path) const override {
        const struct stat st = stat_of(path);
#ifdef __APPLE__
        return seconds_of(st.st_mtimespec);
#else
        return seconds_of(st.st_mtim);
#endif
    }

    double changed_time(const std::filesystem::path& path) const override {
        const struct stat st = stat_of(path);
#ifdef __APPLE__
        return seconds_of(st.st_ctimespec);
#else
        return seconds_of(st.st_ctim);
#endif
    }

    std::filesystem::path resolve(const std::filesystem::path& path) const override {
        char* r = ::realpath(path.c_str(), nullptr);
        if (!r) throw_errno("cannot resolve " + path.string(), errno);
        std::filesystem::path p(r);
        std::free(r);
        return p;
    }

    void sleep(double seconds) override {
        if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
};

}  // namespace

MacSystem& mac_system() {
    static RealMacSystem system;
    return system;
}

}  // namespace velkin::desktop
