// Windows internals of the process layer that tests look at. Windows only.
#pragma once

#include <string>
#include <vector>

namespace velkin::platform::detail {

// The command line that gives a child exactly `argv` (UTF-8) back when it is
// read the C runtime's (and CommandLineToArgvW's) way.
std::wstring command_line(const std::vector<std::string>& argv);

// Wakes every wait_readable so that it looks at its pipes again (an Event
// was set). Not for a signal handler: it takes a lock.
void wake_waits() noexcept;
// Marks (or unmarks) an Event's pipe: waits on it are woken by wake_waits.
void mark_event_pipe(int fd, bool on) noexcept;

}  // namespace velkin::platform::detail
