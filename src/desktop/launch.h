// Starting desktop helper programs (the browser opener, the file manager
// call) without waiting for them: found on PATH, no shell, stdin/stdout/stderr
// on /dev/null, in a process group of their own, and reaped by a detached
// thread so that no zombie is left behind.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace velkin::desktop {

// Called on the reaper thread once the program has ended: true when it exited
// with status 0. Whatever it throws is swallowed there.
using ExitHandler = std::function<void(bool exited_ok)>;

// Starts argv[0] (looked up on PATH) with the argument vector `argv` and
// returns as soon as it runs. The reaper waits for this one child only
// (waitpid on its pid), then calls `on_exit` when one is given. Only
// descriptors without close-on-exec would leak into the child; all of ours
// have it. Throws OSError, with the reason, when the program cannot be
// started (then `on_exit` is never called).
void spawn_detached(const std::vector<std::string>& argv, ExitHandler on_exit = {});

// The same, reporting a failure to start as false instead.
bool start_detached(const std::vector<std::string>& argv);
bool start_detached(const std::vector<std::string>& argv, ExitHandler on_exit);

// Opens a URL or a file in the user's default browser through
// `xdg-open TARGET` (the target is one argument, never seen by a shell; on
// Windows through the shell, ShellExecuteW); false when it cannot be
// started. Its own exit status is not looked at.
bool open_in_browser(const std::string& target);

}  // namespace velkin::desktop
