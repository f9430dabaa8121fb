// A private X server for tests that show real windows: Xvfb on a free display
// number, started as a child of the test and killed and reaped with this
// object. DISPLAY points at it while it runs and is restored afterwards.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace velkin::desktop::testing {

class VirtualDisplay {
public:
    // Tries display numbers from `first` on (a number whose socket or lock
    // file exists is taken); running() tells whether a server came up.
    // DISPLAY names it from then on.
    explicit VirtualDisplay(int first = 90) {
        const std::string program = find_program("Xvfb");
        if (program.empty()) {
            why_not_ = "Xvfb is not installed (Debian package xvfb)";
            return;
        }
        for (int n = first; n < first + 50 && pid_ < 0; ++n) {
            if (exists("/tmp/.X11-unix/X" + std::to_string(n)) || exists("/tmp/.X" + std::to_string(n) + "-lock"))
                continue;
            start(program, n);
        }
        if (pid_ < 0) {
            if (why_not_.empty()) why_not_ = "no free display number for Xvfb";
            return;
        }
        if (const char* old = ::getenv("DISPLAY")) old_display_ = old;
        ::setenv("DISPLAY", name_.c_str(), 1);
    }

    ~VirtualDisplay() {
        if (pid_ < 0) return;
        if (old_display_)
            ::setenv("DISPLAY", old_display_->c_str(), 1);
        else
            ::unsetenv("DISPLAY");
        stop(pid_);
    }

    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    bool running() const { return pid_ >= 0; }
    const std::string& name() const { return name_; }  // ":N"
    const std::string& why_not() const { return why_not_; }

private:
    static bool exists(const std::string& path) {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0;
    }

    static std::string find_program(const char* name) {
        const char* path = ::getenv("PATH");
        std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
        while (true) {
            const auto colon = rest.find(':');
            std::string dir(rest.substr(0, colon));
            if (dir.empty()) dir = ".";
            const std::string full = dir + "/" + name;
            if (::access(full.c_str(), X_OK) == 0) return full;
            if (colon == std::string_view::npos) return {};
            rest.remove_prefix(colon + 1);
        }
    }

    static void stop(pid_t pid) {
        ::kill(pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (true) {
            const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
            if (r == pid || (r < 0 && errno != EINTR)) return;  // reaped (or reaped by someone else)
            if (std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }

    // Starts Xvfb on display `n` and waits (at most 5 s) until it says, through
    // -displayfd, that it takes connections.
    void start(const std::string& program, int n) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return;
        // Above 3, so that the child's dup2 onto 3 always makes a new,
        // inheritable descriptor.
        const int rd = ::fcntl(p[0], F_DUPFD_CLOEXEC, 10);
        const int wr = ::fcntl(p[1], F_DUPFD_CLOEXEC, 10);
        ::close(p[0]);
        ::close(p[1]);
        if (rd < 0 || wr < 0) {
            if (rd >= 0) ::close(rd);
            if (wr >= 0) ::close(wr);
            return;
        }
        const std::string display = ":" + std::to_string(n);
        std::vector<std::string> args;
        // Through setpriv, when there is one, so that the server also ends
        // when the test process dies without its teardown.
        const std::string setpriv = find_program("setpriv");
        if (!setpriv.empty()) args = {setpriv, "--pdeathsig", "TERM"};
        for (const std::string& a : {program, display, std::string("-screen"), std::string("0"),
                                     std::string("1024x768x24"), std::string("-nolisten"), std::string("tcp"),
                                     std::string("-displayfd"), std::string("3")})
            args.push_back(a);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, wr, 3);
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(wr);
        if (rc != 0) {
            ::close(rd);
            why_not_ = "Xvfb could not be started";
            return;
        }

        std::string said;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (said.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd pfd{rd, POLLIN, 0};
            const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            char buf[32];
            const ssize_t got = ::read(rd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;  // the server ended (the number was taken after all)
            said.append(buf, static_cast<std::size_t>(got));
        }
        ::close(rd);
        if (said.find('\n') == std::string::npos || !exists("/tmp/.X11-unix/X" + std::to_string(n))) {
            stop(pid);
            return;
        }
        pid_ = pid;
        name_ = display;
    }

    pid_t pid_ = -1;
    std::string name_;
    std::string why_not_;
    std::optional<std::string> old_display_;
};

}  // namespace velkin::desktop::testing
