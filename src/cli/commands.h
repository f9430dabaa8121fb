// The convert and watch commands: the calls they make into the batch
// machinery (as replaceable hooks, so the commands can be run against stand-
// ins), their progress and summary lines and their exit statuses.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "batch/jobs.h"
#include "batch/runner.h"
#include "batch/watch.h"
#include "cli/argparse.h"
#include "tracing/options.h"

namespace velkin::cli {

// What the program entry and the commands call outside this package. An
// empty hook is a part that this build lacks: for web_main that is the
// "not built yet" refusal; for the others a RuntimeError when called.
struct BatchHooks {
    std::function<int()> default_workers;
    std::function<std::optional<std::string>(const std::vector<std::filesystem::path>& inputs,
                                             const std::filesystem::path& output, bool recursive)>
        previews_refused;
    std::function<std::vector<batch::FoundImage>(const std::vector<std::filesystem::path>& inputs, bool recursive)>
        find_images;
    // plan jobs
    std::function<batch::Plan(const std::vector<batch::FoundImage>& images, const std::filesystem::path& output,
                              bool overwrite, const std::vector<std::string>& formats)>
        plan_jobs;
    // run jobs
    std::function<std::vector<batch::JobResult>(const std::vector<batch::Job>& jobs, tracing::TraceOptions& options,
                                                std::optional<int> workers, const batch::OnResult& on_result,
                                                const std::vector<std::string>& formats,
                                                const batch::RunControl& control)>
        run_jobs;
    std::function<void(const std::filesystem::path& output, const std::vector<batch::JobResult>& results)> write_log;
    // watch
    std::function<void(const std::filesystem::path& input, const std::filesystem::path& output,
                       tracing::TraceOptions& options, const batch::WatchSettings& settings)>
        watch_folder;
    // worker main: recognises a worker start and runs its whole life
    std::function<bool(int argc, char** argv)> is_worker_start;
    std::function<int(int argc, char** argv)> worker_main;
    // the browser interface; `open_browser` false with --no-browser
    std::function<int(bool open_browser)> web_main;
};

// ("svg") followed by "eps" and then "jpg" when their switches are set.
std::vector<std::string> _formats(const Namespace& a);

// The progress line of one result (and its tips lines), flushed.
void _printer(std::ostream& out, const batch::JobResult& result, int done, int total);

// The worker count a batch of `jobs` runs with: `workers` unless 0 (then the
// default count), at most `jobs`, at least 1.
int process_count(std::int64_t workers, std::size_t jobs, const std::function<int()>& default_workers);

// The commands. A Ctrl+C while the batch (convert) or the whole watch runs
// arrives through the interrupt flag of cli/interrupt.h.
int cmd_convert(const Namespace& a, const BatchHooks& hooks, std::ostream& out);
int cmd_watch(const Namespace& a, const BatchHooks& hooks, std::ostream& out);

}  // namespace velkin::cli
