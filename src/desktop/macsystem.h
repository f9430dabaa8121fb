// What the macOS start-up and the macOS dialogs ask of the system, behind one
// small interface so that their logic runs (and is tested) anywhere: running
// a helper program and reading what it printed, starting one that is not
// waited for, the two folder roots, the environment, the executable's own
// path, file times, path resolution and the pause between two checks.
//
// mac_system() is the real one. It starts programs with posix_spawn and an
// argument vector (no shell), standard input on the null device; it is
// portable POSIX and compiles and runs on Linux too, only its roots and the
// programs it is asked to start are macOS's.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velkin::desktop {

// What a program that was waited for left behind.
struct RunResult {
    int status = 0;    // its exit status; 128 + the signal when a signal ended it
    std::string out;   // everything it wrote to standard output
    std::string err;   // everything it wrote to standard error
};

class MacSystem {
public:
    virtual ~MacSystem() = default;

    // Runs argv[0] (an absolute path) with the argument vector `argv`, waits
    // for it however long it takes and returns its status and both outputs.
    // Throws OSError when it cannot be started.
    virtual RunResult run(const std::vector<std::string>& argv) = 0;

    // Starts argv[0] without waiting for it, standard input, output and error
    // on the null device; with `new_session` in a session of its own (so it
    // outlives our session and process group). Throws OSError when it cannot
    // be started.
    virtual void start(const std::vector<std::string>& argv, bool new_session) = 0;

    // Where bundles are installed (/Applications) and where disk images are
    // mounted (/Volumes).
    virtual std::filesystem::path applications() const = 0;
    virtual std::filesystem::path volumes() const = 0;

    // The value of an environment variable; nothing when it is not set.
    virtual std::optional<std::string> environment(const std::string& name) const = 0;

    // The running executable as the process itself reports it (not resolved);
    // empty when it cannot tell.
    virtual std::filesystem::path executable() const = 0;

    // Seconds since the epoch, with their fraction: the modification time and
    // the status-change time of a file (symbolic links followed). Throw OSError.
    virtual double modified_time(const std::filesystem::path& path) const = 0;
    virtual double changed_time(const std::filesystem::path& path) const = 0;

    // The absolute path with every symbolic link resolved; throws OSError when
    // the path does not exist or cannot be resolved.
    virtual std::filesystem::path resolve(const std::filesystem::path& path) const = 0;

    // Waits between two checks of a stopping instance.
    virtual void sleep(double seconds) = 0;
};

// The real system (one static object; it holds no state).
MacSystem& mac_system();

}  // namespace velkin::desktop
