// The hot folder: poll a folder, convert each picture once its size holds
// still, log the results and move converted pictures into a done folder.
#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "batch/runner.h"
#include "platform/event.h"
#include "tracing/options.h"

namespace velkin::batch {

// The range of the wait between two scans, in seconds: shorter would poll the
// folder at full processor use, longer would in effect never scan again.
inline constexpr double MIN_INTERVAL = 0.1;
inline constexpr double MAX_INTERVAL = 86400.0;

struct WatchSettings {
    bool recursive = false;
    double interval = 2.0;  // seconds between scans, brought into MIN_INTERVAL..MAX_INTERVAL
    std::optional<std::filesystem::path> done_dir;  // receives successfully converted pictures
    std::optional<int> workers;                      // per scan, as for run_jobs
    OnResult on_result;
    std::function<void(const std::string&)> on_status;
    const platform::Event* stop = nullptr;       // without one the watch runs until interrupted
    const platform::Event* interrupt = nullptr;  // Ctrl+C: Interrupted is thrown, no final text
    std::vector<std::string> formats = {"svg"};
    std::filesystem::path worker_program;  // empty: this executable
    std::function<void()> before_scan;     // called at the start of every scan, on the watch's thread
};

// Watches until `stop` is set (then "Watch berhenti." and return). A NaN or
// infinite interval is a ValueError, and so is, with "jpg" requested, an
// output folder refused for the watched folder; both come before any status
// text. Errors of planning, running, logging and moving end the watch and
// propagate.
void watch_folder(const std::filesystem::path& input_dir, const std::filesystem::path& output_dir,
                  tracing::TraceOptions& options, const WatchSettings& settings = {});

namespace detail {
// The interval the watch waits: a finite value clamped into
// MIN_INTERVAL..MAX_INTERVAL; NaN or an infinity is a ValueError.
double watch_interval(double seconds);
// The start text.
std::string watch_start_text(const std::filesystem::path& input_dir, double interval);
// True when `picture` lies inside `done` at any depth, comparing the paths as
// they resolve (weakly canonical), so another spelling of the same folder
// matches.
bool inside_done(const std::filesystem::path& picture, const std::filesystem::path& done);
// Moves a converted picture into the done folder, keeping its path below
// `input_dir`; never replaces a file there: a taken name gets "_<seconds>"
// before its suffix, then "_<seconds>_<n>". Returns the new path.
std::filesystem::path move_to_done(const std::filesystem::path& picture, const std::filesystem::path& input_dir,
                                   const std::filesystem::path& done_dir, std::time_t now);
}  // namespace detail

}  // namespace velkin::batch
