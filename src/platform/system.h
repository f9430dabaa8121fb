// What the running machine offers: processors, free memory, the executable.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace velkin::platform {

// Logical processors available to this process; 0 when the system cannot tell.
int processor_count();

// Free physical memory in gibibytes (2^30 bytes), with its fraction; nothing
// when it cannot be measured. Never throws. On Linux this is the kernel's
// MemAvailable estimate.
std::optional<double> available_ram_gb();

// The running executable's own file; empty when it cannot be found.
std::filesystem::path executable_path();

// A path that starts the running executable again, even when its file was
// replaced or renamed since it started (on Linux /proc/self/exe).
std::filesystem::path self_exec_path();

// Opens the null device on each of descriptors 0, 1 and 2 that is closed, so
// that no pipe or file opened later can take a standard stream's place. Call
// first thing at start-up.
void ensure_standard_streams() noexcept;

// Windows: a windowed program started from a console that gave it every
// standard stream (all redirected) takes that console too, so that a Ctrl+C
// there reaches it. Not for worker processes, which the parent alone
// answers for. Nothing elsewhere.
void attach_parent_console() noexcept;

// An environment variable as a path (Windows reads it in UTF-16); present
// with an empty value counts. Nothing when it is not set.
std::optional<std::filesystem::path> env_path(const char* name);
// Sets an environment variable of this process to a path.
void set_env_path(const char* name, const std::filesystem::path& value);

// The user's home folder: HOME, else the password database (POSIX);
// USERPROFILE, else the profile folder the shell knows (Windows). Empty when
// there is none.
std::filesystem::path home_folder();

namespace detail {
// MemAvailable of a /proc/meminfo text, in gibibytes; nothing when the line is
// missing or malformed.
std::optional<double> meminfo_available_gb(std::string_view meminfo);
}  // namespace detail

}  // namespace velkin::platform
