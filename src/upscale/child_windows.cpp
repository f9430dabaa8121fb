// The child-process runner of the upscaler on Windows: started without a
// window or console, its standard streams on the null device (nothing to
// drain, it can never stall on a full pipe), in a job of its own (its process
// group: it and what it starts, which never outlive the program), and ended
// with that job when the time runs out or Ctrl+C stops a trace.
#include "upscale/child.h"

#include <windows.h>

#include <algorithm>
#include <thread>

#include "core/format.h"
#include "core/interrupt.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace velkin::upscale {
namespace {

using Clock = std::chrono::steady_clock;

ChildGroupObserver g_observer = nullptr;

void tell(pid_t pid, bool running) noexcept {
    if (g_observer && pid > 0) g_observer(static_cast<int>(pid), running);
}

// A started child that is ended and waited for unless the run did so.
struct Running {
    pid_t pid = -1;
    bool reaped = false;
    ~Running() {
        if (pid <= 0) return;
        if (!reaped) {
            try {
                platform::send_group_signal(pid, platform::KILL_SIGNAL);
                platform::wait_for_exit(pid);
            } catch (...) {
            }
        }
        tell(pid, false);
    }
};

}  // namespace

void set_child_group_observer(ChildGroupObserver observer) { g_observer = observer; }

ChildExit run_child(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    if (argv.empty()) throw core::ValueError("no program to run");
    limit = std::clamp(limit, std::chrono::milliseconds(0), std::chrono::milliseconds(std::chrono::hours(24 * 365)));
    const Clock::time_point deadline = Clock::now() + limit;

    // A missing DLL, a crash or an unreadable drive must not open a dialog
    // that waits for a person: the child inherits this error mode.
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);

    platform::SpawnRequest launch;
    launch.program = platform::path_from_text(argv[0]);
    launch.argv = argv;
    launch.null_stdio = true;
    launch.own_process_group = true;
    Running child;
    child.pid = platform::spawn(launch);
    tell(child.pid, true);

    // Under a trace, Ctrl+C ends the wait as the time limit does.
    const bool interruptible = core::interruptible_here();
    auto step = std::chrono::milliseconds(1);
    for (;;) {
        if (auto st = platform::try_wait(child.pid)) {
            child.reaped = true;
            ChildExit e;
            e.exited = st->exited;
            e.code = st->code;
            e.signal = st->signal;
            return e;
        }
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero() || (interruptible && core::interrupt_requested())) break;
        std::this_thread::sleep_for(std::min<Clock::duration>(step, left));
        step = std::min(step * 2, std::chrono::milliseconds(50));
    }
    platform::send_group_signal(child.pid, platform::KILL_SIGNAL);
    platform::wait_for_exit(child.pid);
    child.reaped = true;
    if (interruptible && core::interrupt_requested()) throw core::Interrupted();
    const auto secs = std::chrono::duration<double>(limit).count();
    throw TimeoutExpired("'" + argv[0] + "' timed out after " + core::format_general(secs) + " seconds");
}

}  // namespace velkin::upscale
