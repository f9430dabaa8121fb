// Running a planned batch: the worker job that converts one picture, and the
// runner that hands the jobs to the calling process or to a pool of worker
// processes, redoing what a dead worker or a lack of memory lost.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "batch/jobs.h"
#include "core/interrupt.h"
#include "platform/event.h"
#include "tracing/options.h"
#include "tracing/result.h"

namespace velkin::batch {

// The user asked to stop (Ctrl+C, SIGTERM, SIGHUP). Never turned into a
// failed result: it passes through convert_one and run_jobs to the command.
// A conversion in this process raises it from inside the trace as soon as
// the interrupt flag of core/interrupt.h is up.
using Interrupted = core::Interrupted;

// The file conversion behind a job: picture `src` to the SVG `dst` (and the
// other formats beside it), returning the trace's result with "icons",
// "preset" and "tips" in its stats.
using ConvertFn = std::function<tracing::TraceResult(const std::filesystem::path& src,
                                                     const std::filesystem::path& dst,
                                                     const tracing::TraceOptions& options,
                                                     const std::vector<std::string>& formats)>;

// The conversion convert_one calls. Until the file conversion is linked in it
// fails with RuntimeError "trace_file is not available in this build".
const ConvertFn& convert_fn();
// Replaces it for this process (set it before workers start: a worker process
// installs its own at start-up). An empty function restores the default.
void set_convert_fn(ConvertFn fn);

// The worker job: never lets a conversion failure escape (Interrupted and
// std::exit do). `options` is the 55-field mapping; unknown keys are dropped
// and the values validated. Failure: message "Kind: text" trimmed of white
// space at both ends, seconds from the start of the call.
JobResult convert_one(const std::string& src, const std::string& dst, const nlohmann::ordered_json& options,
                      const std::vector<std::string>& formats = {"svg"});

// result, count reported so far (this one included), total number of jobs.
using OnResult = std::function<void(const JobResult&, int, int)>;

struct RunControl {
    // Checked before each job in the calling process and whenever a pooled job
    // completes: when set, the runner stops quietly (unreported jobs are lost).
    const platform::Event* stop = nullptr;
    // Ctrl+C: like stop, but the runner throws Interrupted once the pool is
    // closed.
    const platform::Event* interrupt = nullptr;
    // The program that workers start as; empty: this executable.
    std::filesystem::path worker_program;
};

// Runs the jobs: validates `options` in place (an invalid name throws before
// anything runs), then with one worker (workers 0 or absent: default_workers;
// at most the number of jobs, at least 1) converts them in order here; with
// more, in a pool of worker processes, results in completion order; each
// worker of that pool has a share of the free memory as its bound
// (worker_memory_bound). SIGTERM/SIGHUP (abort_event) kill the workers at
// once, put back the files of the jobs they held and throw Interrupted. Jobs
// whose first result is a MemoryError and jobs that a dead worker lost are
// redone afterwards, one at a time, in job order of their loss, each in a
// fresh single worker process, and reported then. Returns the results in the
// order they were reported.
// Ctrl+C (`interrupt`, with the trace flag of core/interrupt.h) ends a
// conversion in the calling process and a redone one at once, writing
// nothing of it; in the pool phase the runner waits for the conversions its
// workers hold (a second Ctrl+C ends the process). `stop` never ends a
// conversion that has begun.
std::vector<JobResult> run_jobs(const std::vector<Job>& jobs, tracing::TraceOptions& options,
                                std::optional<int> workers = std::nullopt, const OnResult& on_result = {},
                                const std::vector<std::string>& formats = {"svg"}, const RunControl& control = {});

// The worker count that run_jobs uses for `total` jobs (0 jobs: 0).
int effective_workers(std::optional<int> workers, int total);

namespace detail {
// After the worker of `job` was killed: what the all-or-nothing writer does
// after an error, for the job's own planned outputs only: the SVG and the
// files of `formats` beside it, and the icon files in its icon folder
// (<stem>_ikon/<stem>_<number of two or more digits> with the same
// suffixes). Each one's ".part" sibling is removed and its ".old" moved back
// where the target itself is missing; an icon folder left empty is removed.
// Nothing else is touched. Never throws.
void undo_partial_write(const Job& job, const std::vector<std::string>& formats);

// Kind name, ": ", text trimmed of surrounding white space; the kind alone
// for an empty text.
std::string trimmed_failure(const std::string& kind, const std::string& text);
}  // namespace detail

}  // namespace velkin::batch
