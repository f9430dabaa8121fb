// The process-wide answers to Ctrl+C and to requests to end (POSIX SIGINT,
// SIGTERM and SIGHUP; on Windows the console's Ctrl+C and Ctrl+Break, and its
// close, log-off and shut-down events). The handlers get the signal's number
// (SIGINT, or SIGTERM for Windows' ending events) and must only do what a
// signal handler may.
#pragma once

#include <cstddef>

namespace velkin::platform {

using SignalHandler = void (*)(int);

// Installs the handlers for the life of the process; system calls they
// interrupt are restarted.
void install_termination_handlers(SignalHandler on_interrupt, SignalHandler on_terminate);

// Ends the process as the signal's default action would, once the running
// handler (if any) returns: POSIX restores the default and raises it
// (`unblock` first lets it through a handler's mask); Windows exits with
// STATUS_CONTROL_C_EXIT for SIGINT and 128 + the number otherwise.
void raise_default(int sig, bool unblock);

// Writes to standard error without the C library's buffers; safe in a handler.
void write_error(const char* text, std::size_t size) noexcept;

}  // namespace velkin::platform
