#include "desktop/launch.h"

#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "core/errors.h"
#include "platform/process.h"

namespace velkin::desktop {

void spawn_detached(const std::vector<std::string>& argv, ExitHandler on_exit) {
    if (argv.empty() || argv.front().empty()) throw core::ValueError("no program to start");
    platform::SpawnRequest launch;
    launch.program = argv.front();
    launch.argv = argv;
    launch.search_path = true;
    launch.null_stdio = true;
    launch.own_process_group = true;  // a Ctrl+C in our terminal leaves the browser alone

    // The reaper thread exists before the child does, so a child can never be
    // left without one: it starts the program itself, reports how that went,
    // then waits. The caller only waits for the start.
    auto started = std::make_shared<std::promise<void>>();
    std::future<void> outcome = started->get_future();
    try {
        std::thread([launch = std::move(launch), on_exit = std::move(on_exit), started]() mutable {
            pid_t pid = -1;
            try {
                pid = platform::spawn(launch);
            } catch (...) {
                started->set_exception(std::current_exception());
                return;
            }
            started->set_value();
            bool ok = false;
            try {
                ok = platform::wait_for_exit(pid).ok();
            } catch (...) {
                // Not ours to wait for any more (SIGCHLD ignored): its status is unknown.
            }
            if (!on_exit) return;
            try {
                on_exit(ok);
            } catch (...) {
                // Nobody is left to tell on this thread.
            }
        }).detach();
    } catch (const std::system_error& e) {
        throw core::OSError("cannot start " + argv.front() + ": no thread to wait for it (" + e.what() + ")");
    }
    outcome.get();  // rethrows the spawn's OSError
}

bool start_detached(const std::vector<std::string>& argv) { return start_detached(argv, {}); }

bool start_detached(const std::vector<std::string>& argv, ExitHandler on_exit) {
    try {
        spawn_detached(argv, std::move(on_exit));
        return true;
    } catch (const core::Error&) {
        return false;
    }
}

}  // namespace velkin::desktop
