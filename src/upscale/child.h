// Running one outside program to its end under a time limit.
//
// The program starts from an argument vector (no shell, no PATH search:
// argv[0] is the path that is run), in a process group of its own, with
// standard input on the null device and standard output and error on two
// pipes that are read to their end and discarded, so a chatty program can
// never stall on a full pipe. Every descriptor above standard error is
// closed in the child. When the time runs out the whole process group is
// killed, the child is reaped and the pipes are drained before the timeout
// error is raised; a child is never left behind, also when the wait itself
// fails.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/errors.h"

namespace velkin::upscale {

// A run that took longer than its time limit.
class TimeoutExpired : public core::Error {
public:
    explicit TimeoutExpired(const std::string& text) : core::Error(text) {}
    const char* kind() const noexcept override { return "TimeoutExpired"; }
};

struct ChildExit {
    bool exited = false;  // ended normally, with `code`
    int code = 0;
    int signal = 0;       // the signal that ended it otherwise
    bool ok() const { return exited && code == 0; }
};

// Runs argv[0] with the arguments argv and waits at most `limit` for it to
// end and close its output. A program that cannot be started raises
// FileNotFoundError, PermissionError or OSError; running out of time raises
// TimeoutExpired after the child's process group was killed and the child
// reaped. Under a core::InterruptibleScope (a trace) the interrupt flag ends
// the wait the same way within a twentieth of a second, and the run throws
// core::Interrupted. An empty argv raises ValueError.
ChildExit run_child(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// Told of every child's process group: `running` true right after the start,
// false once the group has been killed or the child reaped. A worker process
// hands this on to its parent, which then ends the group together with the
// worker (the group outlives a worker that is killed). Called on the thread
// of run_child; set it before any run (not thread-safe itself). Empty: none.
using ChildGroupObserver = void (*)(int pgid, bool running);
void set_child_group_observer(ChildGroupObserver observer);

}  // namespace velkin::upscale
