// Stand-ins for the batch machinery behind the commands, recording how they
// were called.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/entry.h"

namespace velkin::cli::fakes {

// The counters add up over all runs that share the object, while the other fields keep the values
// of the latest call only. The hooks hold a reference to it, so it must outlive them.
struct Calls {
    int default_workers = 0;
    int previews_refused = 0;
    int find_images = 0;
    int plan_jobs = 0;
    int run_jobs = 0;
    int write_log = 0;
    int watch_folder = 0;
    // Empty before any batch as well as after one that was given no worker count; run_jobs tells
    // the two apart.
    std::optional<int> workers_passed;
    std::vector<std::string> formats_passed;
    tracing::TraceOptions options_passed;
    batch::WatchSettings watch_settings;
    std::vector<batch::JobResult> logged;
};

// Hooks whose batch finds `images` pictures, skips `skipped` of them and
// answers each job with `results` in turn (or ok results when shorter).
inline BatchHooks fake_hooks(Calls& calls, int images = 1, int skipped = 0,
                             std::vector<batch::JobResult> results = {}, int default_workers = 5) {
    // Each hook captures `calls` by reference and its settings by copy. web_main is left unset,
    // and a test that needs it adds its own.
    BatchHooks h;
    h.default_workers = [&calls, default_workers] {
        ++calls.default_workers;
        return default_workers;
    };
    h.previews_refused = [&calls](const std::vector<std::filesystem::path>&, const std::filesystem::path&, bool) {
        ++calls.previews_refused;
        // An empty optional means no objection, so the command goes on.
        return std::optional<std::string>();
    };
    h.find_images = [&calls, images](const std::vector<std::filesystem::path>&, bool) {
        ++calls.find_images;
        std::vector<batch::FoundImage> found;
        // The inputs asked for are ignored: two images give in/p0.png and in/p1.png whatever the
        // command line named.
        for (int i = 0; i < images; ++i) found.push_back({"in/p" + std::to_string(i) + ".png", "in"});
        return found;
    };
    h.plan_jobs = [&calls, skipped](const std::vector<batch::FoundImage>& found, const std::filesystem::path& out,
                                    bool, const std::vector<std::string>&) {
        ++calls.plan_jobs;
        batch::Plan plan;
        for (std::size_t i = 0; i < found.size(); ++i) {
            // The first `skipped` pictures are left out. With three images and one skipped, p0 is
            // skipped and p1 and p2 become jobs for p1.svg and p2.svg in the output folder.
            if (static_cast<int>(i) < skipped)
                plan.skipped.push_back(found[i].src);
            else
                plan.jobs.push_back({found[i].src, out / found[i].src.filename().replace_extension(".svg")});
        }
        return plan;
    };
    h.run_jobs = [&calls, results](const std::vector<batch::Job>& jobs, tracing::TraceOptions& options,
                                   std::optional<int> workers, const batch::OnResult& on_result,
                                   const std::vector<std::string>& formats, const batch::RunControl&) {
        ++calls.run_jobs;
        calls.workers_passed = workers;
        calls.formats_passed = formats;
        calls.options_passed = options;
        std::vector<batch::JobResult> out;
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            batch::JobResult r;
            // Results are matched to jobs by position, counted after the skipped pictures have
            // been taken out.
            if (i < results.size()) {
                r = results[i];
            } else {
                r.ok = true;
                r.message = "ok";
                r.tips = std::vector<std::string>{};
            }
            // Paths come from the job even for a prepared result, so tests need not fill them in.
            r.src = jobs[i].src.string();
            r.dst = jobs[i].dst.string();
            out.push_back(r);
            // Reports come in job order with a count from 1: three jobs give 1 of 3, 2 of 3, 3 of
            // 3. Calling an empty std::function would throw, hence the check.
            if (on_result) on_result(out.back(), static_cast<int>(out.size()), static_cast<int>(jobs.size()));
        }
        return out;
    };
    h.write_log = [&calls](const std::filesystem::path&, const std::vector<batch::JobResult>& results) {
        ++calls.write_log;
        calls.logged = results;
    };
    // Returns at once instead of watching, so a dispatched watch command can finish within a test.
    h.watch_folder = [&calls](const std::filesystem::path&, const std::filesystem::path&,
                              tracing::TraceOptions& options, const batch::WatchSettings& s) {
        ++calls.watch_folder;
        calls.options_passed = options;
        calls.watch_settings = s;
    };
    return h;
}

// Parses a command line with the real parser (and its preset pre-parse).
inline Namespace parse_line(const std::vector<std::string>& args, const BatchHooks& hooks) {
    // The preset must be known first, because build_parser takes it as an argument.
    const std::string preset = preset_pre_parse(args, "velkinsvg");
    return build_parser(preset, hooks)->parse(args);
}

}  // namespace velkin::cli::fakes
