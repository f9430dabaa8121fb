// The executable's entry. Order of start-up: missing standard streams are
// replaced by /dev/null (before any static object can open a descriptor),
// a worker process is recognised by its marker and runs conversions only,
// and everything else goes to the command line (or the browser interface).
#include <csignal>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "batch/convlog.h"
#include "batch/jobs.h"
#include "batch/pool.h"
#include "batch/runner.h"
#include "batch/watch.h"
#include "batch/workers.h"
#include "cli/commands.h"
#include "cli/entry.h"
#include "cli/interrupt.h"
#include "conversion/convert.h"
#include "core/heap.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "platform/system.h"
#include "web/webmain.h"

namespace {

__attribute__((constructor(101))) void standard_streams_first() { velkin::cli::ensure_standard_streams(); }

velkin::cli::BatchHooks real_hooks() {
    namespace b = velkin::batch;
    velkin::cli::BatchHooks h;
    h.default_workers = [] { return b::default_workers(); };
    h.previews_refused = [](const std::vector<std::filesystem::path>& inputs, const std::filesystem::path& output,
                            bool recursive) { return b::previews_refused(inputs, output, recursive); };
    h.find_images = [](const std::vector<std::filesystem::path>& inputs, bool recursive) {
        return b::find_images(inputs, recursive);
    };
    h.plan_jobs = [](const std::vector<b::FoundImage>& images, const std::filesystem::path& output, bool overwrite,
                     const std::vector<std::string>& formats) {
        return b::plan_jobs(images, output, overwrite, formats);
    };
    h.run_jobs = [](const std::vector<b::Job>& jobs, velkin::tracing::TraceOptions& options,
                    std::optional<int> workers, const b::OnResult& on_result, const std::vector<std::string>& formats,
                    const b::RunControl& control) {
        return b::run_jobs(jobs, options, workers, on_result, formats, control);
    };
    h.write_log = [](const std::filesystem::path& output, const std::vector<b::JobResult>& results) {
        b::write_log(output, results);
    };
    h.watch_folder = [](const std::filesystem::path& input, const std::filesystem::path& output,
                        velkin::tracing::TraceOptions& options, const b::WatchSettings& settings) {
        b::watch_folder(input, output, options, settings);
    };
    h.is_worker_start = [](int argc, char** argv) { return b::is_worker_start(argc, argv); };
    h.worker_main = [](int argc, char** argv) { return b::worker_main(argc, argv); };
    h.web_main = [](bool open_browser) {
        // Ctrl+C stops the server the orderly way: instance file removed, workers ended.
        velkin::cli::InterruptScope guard;
        return velkin::web::web_main(open_browser, 0, &guard.event());
    };
    return h;
}

}  // namespace

int main(int argc, char** argv) {
    velkin::cli::ensure_standard_streams();
    velkin::core::keep_freed_buffers();
    // The file conversion behind every job, in this process and in workers.
    velkin::batch::set_convert_fn([](const std::filesystem::path& src, const std::filesystem::path& dst,
                                     const velkin::tracing::TraceOptions& options,
                                     const std::vector<std::string>& formats) {
        return velkin::conversion::trace_file(src, dst, options, formats);
    });
    const velkin::cli::BatchHooks hooks = real_hooks();
    // UTF-8 text, whatever the system gave (Windows: its wide command line).
    std::vector<std::string> all = velkin::platform::program_arguments(argc, argv);
    std::vector<char*> arg_ptrs;
    for (std::string& a : all) arg_ptrs.push_back(a.data());
    arg_ptrs.push_back(nullptr);
    argc = static_cast<int>(all.size());
    argv = arg_ptrs.data();
    if (hooks.is_worker_start(argc, argv)) return hooks.worker_main(argc, argv);
    // Started from a console with every stream redirected: its Ctrl+C still reaches us.
    velkin::platform::attach_parent_console();

    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const std::string program_file =
        argc > 0 ? velkin::platform::path_to_text(velkin::platform::path_from_text(argv[0]).filename()) : "velkinsvg";
    try {
        velkin::cli::install_interrupt_handler();
        // SIGTERM and SIGHUP end every pool of this process at once.
        velkin::batch::set_abort_event(&velkin::cli::abort_event());
        const int status = velkin::cli::run_main(args, program_file, hooks, std::cout, std::cerr);
        velkin::cli::reraise_termination();
        return status;
    } catch (const velkin::batch::Interrupted&) {
        velkin::cli::reraise_termination();
        // A Ctrl+C that ended up outside a guarded run: end as SIGINT would.
        std::cout.flush();
        std::cerr << "KeyboardInterrupt" << std::endl;
        velkin::platform::raise_default(SIGINT, false);
        return 130;
    } catch (const std::exception& e) {
        velkin::cli::reraise_termination();
        std::cerr << "velkinSVG: " << e.what() << std::endl;
        return 1;
    }
}
