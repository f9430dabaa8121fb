/*
 * Runs the convert and watch commands: each turns a parsed Namespace into calls on the functions
 * in BatchHooks, writes progress to the given stream and returns the exit status. The convert path
 * goes from inputs to found images, to a plan, to a run and finally to a log, and stops early with
 * its own status when a stage leaves nothing to do. The watch path fills one settings object and
 * hands control to the watch hook until that returns or throws. Both share the format list, the
 * result printer and an InterruptScope whose event the hooks receive.
 */
#include "cli/commands.h"

#include <algorithm>
#include <climits>

#include "cli/interrupt.h"
#include "cli/trace_args.h"
#include "core/errors.h"
#include "core/format.h"
#include "platform/paths.h"

namespace velkin::cli {

namespace fs = std::filesystem;

namespace {

// Tests a hook just before use, so an unset one gives a RuntimeError naming it instead of an empty
// call. The result is a reference to the hook itself, which must outlive its use.
template <typename Fn>
const Fn& need(const Fn& fn, const char* name) {
    if (!fn) throw core::RuntimeError(std::string(name) + " is not available in this build");
    return fn;
}

std::string file_name(const std::string& path_text) {
    return platform::path_to_text(platform::path_from_text(path_text).filename());
}

// Saturates instead of wrapping: 3000000000 becomes 2147483647 where int has 32 bits.
int clamp_int(std::int64_t v) {
    return static_cast<int>(std::clamp<std::int64_t>(v, INT_MIN, INT_MAX));
}

std::vector<fs::path> as_paths(const std::vector<std::string>& texts) {
    std::vector<fs::path> out;
    for (const std::string& t : texts) out.push_back(platform::path_from_text(t));
    return out;
}

}  // namespace

// svg is present whatever the flags say, and the order is fixed: with both flags set the list is
// svg, eps, jpg.
std::vector<std::string> _formats(const Namespace& a) {
    std::vector<std::string> f = {"svg"};
    if (a.flag("eps")) f.emplace_back("eps");
    if (a.flag("jpg")) f.emplace_back("jpg");
    return f;
}

void _printer(std::ostream& out, const batch::JobResult& r, int done, int total) {
    if (r.ok) {
        out << "[" << done << "/" << total << "] OK    " << file_name(r.src) << " -> " << file_name(r.dst) << " ("
            << r.paths << " path, " << r.anchors << " anchor";
        if (r.icons != 0) out << ", " << r.icons << " ikon terpisah";
        out << ", " << core::format_fixed(r.seconds, 1) << " detik)\n";
        if (r.tips)
            for (const auto& t : *r.tips) out << "        tips: " << t << "\n";
    } else {
        out << "[" << done << "/" << total << "] GAGAL " << file_name(r.src) << ": " << r.message << "\n";
    }
    out.flush();
}

// Zero workers means the hook's default. The result is capped by the job count and raised to at
// least 1: 8 workers for 3 jobs gives 3, and a negative request gives 1.
int process_count(std::int64_t workers, std::size_t jobs, const std::function<int()>& default_workers) {
    std::int64_t m = workers != 0 ? workers : need(default_workers, "default_workers")();
    // The job count is cut to INT_MAX first, so the final cast to int cannot overflow.
    m = std::min<std::int64_t>(m, static_cast<std::int64_t>(std::min<std::size_t>(jobs, INT_MAX)));
    return static_cast<int>(std::max<std::int64_t>(m, 1));
}

int cmd_convert(const Namespace& a, const BatchHooks& hooks, std::ostream& out) {
    const std::vector<std::string> formats = _formats(a);
    const std::vector<fs::path> inputs = as_paths(a.texts("inputs"));
    const std::string output_text = a.text("output");
    const fs::path output = platform::path_from_text(output_text);
    const bool recursive = a.flag("recursive");

    // Asked before the image search, so a refusal ends the command with status 2 before anything
    // is planned.
    if (a.flag("jpg")) {
        if (auto refusal = need(hooks.previews_refused, "previews_refused")(inputs, output, recursive)) {
            out << *refusal << "\n";
            return 2;
        }
    }
    const auto images = need(hooks.find_images, "find_images")(inputs, recursive);
    if (images.empty()) {
        out << "Tidak ada gambar (png, jpg, jpeg, webp, bmp, tif, gif) di input.\n";
        return 1;
    }
    batch::Plan plan;
    try {
        plan = need(hooks.plan_jobs, "plan_jobs")(images, output, a.flag("overwrite"), formats);
    } catch (const core::ValueError& e) {
        out << e.what() << "\n";
        return 2;
    }
    if (!plan.skipped.empty())
        out << plan.skipped.size() << " file dilewati karena hasilnya sudah ada (pakai --overwrite untuk mengulang).\n";
    if (plan.jobs.empty()) {
        out << "Tidak ada yang perlu dikonversi.\n";
        return 0;
    }
    // process_count only supplies the number shown here; the run hook gets the requested value,
    // zero included, clamped to int.
    const std::int64_t workers = a.integer("workers");
    out << "Mengonversi " << plan.jobs.size() << " gambar dengan "
        << process_count(workers, plan.jobs.size(), hooks.default_workers) << " proses paralel -> " << output_text
        << "\n";
    out.flush();

    std::vector<batch::JobResult> results;
    {
        const auto& run = need(hooks.run_jobs, "run_jobs");
        // The inner block limits the guard's lifetime to the run, so it is gone before the log is
        // written.
        InterruptScope guard;
        try {
            tracing::TraceOptions options = _options(a);
            batch::RunControl control;
            control.interrupt = &guard.event();
            const batch::OnResult printer = [&out](const batch::JobResult& r, int done, int total) {
                _printer(out, r, done, total);
            };
            results = run(plan.jobs, options, clamp_int(workers), printer, formats, control);
        } catch (const batch::Interrupted&) {
            out << "Dihentikan.\n";
            out.flush();
            return 130;
        }
        // The run can also return normally after an interrupt. That counts as stopped too: status
        // 130, with no log or summary.
        if (guard.interrupted()) {
            out << "Dihentikan.\n";
            out.flush();
            return 130;
        }
    }
    need(hooks.write_log, "write_log")(output, results);
    const auto failed = static_cast<std::size_t>(
        std::count_if(results.begin(), results.end(), [](const batch::JobResult& r) { return !r.ok; }));
    out << "Selesai: " << results.size() - failed << " berhasil, " << failed << " gagal, " << plan.skipped.size()
        << " dilewati.\n";
    out.flush();
    // One failed job is enough for status 1; skipped files do not affect it.
    return failed ? 1 : 0;
}

int cmd_watch(const Namespace& a, const BatchHooks& hooks, std::ostream& out) {
    // Declared outside the try block so that the handler below can still set it.
    platform::Event stop;
    const auto& watch = need(hooks.watch_folder, "watch_folder");
    InterruptScope guard;
    try {
        tracing::TraceOptions options = _options(a);
        batch::WatchSettings s;
        s.recursive = a.flag("recursive");
        s.interval = a.number("interval", 2.0);
        if (auto done = a.optional_text("done")) s.done_dir = platform::path_from_text(*done);
        s.workers = clamp_int(a.integer("workers"));
        s.on_result = [&out](const batch::JobResult& r, int done, int total) { _printer(out, r, done, total); };
        s.on_status = [&out](const std::string& text) {
            out << text << "\n";
            out.flush();  // a redirected log shows the watch's state at once
        };
        s.stop = &stop;
        s.interrupt = &guard.event();
        s.formats = _formats(a);
        watch(platform::path_from_text(a.text("input")), platform::path_from_text(a.text("output")), options, s);
        return 0;
    } catch (const batch::Interrupted&) {
        // Interrupting is the normal way to end a watch, hence status 0 here where convert returns
        // 130.
        stop.set();
        out << "Watch berhenti.\n";
        out.flush();
        return 0;
    } catch (const core::ValueError& e) {
        out << e.what() << "\n";
        out.flush();
        return 2;
    }
}

}  // namespace velkin::cli
