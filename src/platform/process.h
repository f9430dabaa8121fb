// Child processes and the descriptors that connect them: starting a program
// in its own process group with exactly one inherited descriptor, reaping it,
// and reading and writing lines over a socket without SIGPIPE.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkin::platform {

struct SpawnRequest {
    std::filesystem::path program;   // started as is, unless search_path
    std::vector<std::string> argv;   // argv[0] included
    int inherit_fd = -1;             // the one descriptor the child keeps open (-1: none)
    bool own_process_group = true;   // a terminal's Ctrl+C then reaches only the parent
                                     // (Windows: also a job of its own, the group)
    bool search_path = false;        // a bare program name is looked up on PATH (posix_spawnp)
    bool null_stdio = false;         // the child's stdin, stdout and stderr are /dev/null
};

// Starts the program. Every other descriptor of ours is expected to be
// close-on-exec (all that this layer makes are); the child starts with the
// default signal dispositions and an empty signal mask. Throws OSError when
// it cannot be started.
pid_t spawn(const SpawnRequest& launch);

struct ExitStatus {
    bool exited = false;  // normal exit with `code`
    int code = 0;
    int signal = 0;       // the signal that ended it when !exited
    bool ok() const { return exited && code == 0; }
    // "exit status 3" / "signal 9 (Killed)".
    std::string describe() const;
};

// Reaps the child when it has ended; nothing while it runs. A pid that is not
// (or no longer) our child throws OSError.
std::optional<ExitStatus> try_wait(pid_t pid);
// Waits for the child to end and reaps it (EINTR is retried).
ExitStatus wait_for_exit(pid_t pid);

// Sends a signal to the child, or to its whole process group; false when it is
// gone already. Windows ends the process (or the group's job) instead, and a
// child's job goes with it when it is reaped.
bool send_signal(pid_t pid, int sig);
bool send_group_signal(pid_t pgid, int sig);

// A connected pair of stream sockets, both close-on-exec.
struct SocketPair {
    int parent = -1;
    int child = -1;
};
SocketPair make_socket_pair();  // throws OSError

void close_fd(int& fd) noexcept;  // closes and sets -1; -1 is left alone
void set_close_on_exec(int fd, bool on);  // throws OSError

// Writes all bytes to a socket or pipe; false when the other end is gone
// (never raises SIGPIPE). Other failures throw OSError.
bool write_all(int fd, std::string_view bytes);

// Gathers complete lines from a descriptor.
class LineReader {
public:
    explicit LineReader(int fd = -1) : fd_(fd) {}
    void reset(int fd) {
        fd_ = fd;
        buf_.clear();
        eof_ = false;
    }
    // One read() of what is available; appends the complete lines (without
    // their line feed) to `out`. Returns false at end of input or on a read
    // error (then eof() is true). Blocks when nothing is available.
    bool read_some(std::vector<std::string>& out);
    // Blocks until one whole line is there; nothing at end of input.
    std::optional<std::string> read_line();
    bool eof() const { return eof_; }
    int fd() const { return fd_; }

private:
    int fd_;
    std::string buf_;
    bool eof_ = false;
};

// The number a child is told for the descriptor it inherits (POSIX: the
// descriptor; Windows: the handle's value), and the descriptor the child
// makes of that number again (-1 when it is no such thing).
long long inheritable_id(int fd);
int adopt_inherited(long long id);

// The ending of processes: SIGKILL's number, also where no signals exist.
inline constexpr int KILL_SIGNAL = 9;

pid_t current_process_id();
// Whether a process of that id runs (one we may not signal counts).
bool process_exists(pid_t pid);

// A worker's bond to the process that started it. parent_alive tells whether
// `parent` still runs (POSIX: is still our parent). watch_parent calls
// `on_gone`, which must not return, from a thread of its own once `parent`
// has ended; it calls it at once when the parent is gone already.
bool parent_alive(pid_t parent);
void watch_parent(pid_t parent, void (*on_gone)());

// Ends this process at once with status 0, after killing the process group
// `child_group` (when > 0) and, on POSIX, the group this process leads.
[[noreturn]] void end_orphan(int child_group);

// Bounds this process's data memory to `bytes` (never above a hard limit
// already set); best effort. Writes to a pipe without a reader then fail
// with an error instead of ending the process (SIGPIPE ignored).
void limit_data_memory(std::uint64_t bytes);
void ignore_broken_pipe();

namespace detail {
// One read of at most `size` bytes (interruptions retried): the count, 0 at
// end of input, negative on an error.
long read_bytes(int fd, char* buf, std::size_t size);
}  // namespace detail

// poll() for readability: `ready[i]` tells whether fds[i] is readable or hung
// up. timeout_ms < 0 waits without limit. Returns false on a timeout or when
// a signal interrupted the wait.
bool wait_readable(const std::vector<int>& fds, int timeout_ms, std::vector<bool>& ready);

}  // namespace velkin::platform
