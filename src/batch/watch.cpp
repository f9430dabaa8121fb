/*
 * Polls the input folder in one loop until the stop event is set. Pictures whose size equals the
 * one noted by the previous scan go through plan_jobs, run_jobs and write_log in turn, and the
 * converted ones are then moved if a done folder is set. Two tables local to watch_folder carry
 * the state from scan to scan: the sizes last seen and the paths that are finished with. The
 * helpers in detail work out the wait, the start text and the paths in the done folder.
 */
#include "batch/watch.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <system_error>

#include "batch/convlog.h"
#include "batch/jobs.h"
#include "core/errors.h"
#include "core/format.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace velkin::batch {

namespace detail {

double watch_interval(double seconds) {
    // NaN compares false with both bounds, so std::clamp would hand it back unchanged and it has
    // to be refused first. Finite values are clamped: 0.01 becomes 0.1.
    if (!std::isfinite(seconds))
        throw core::ValueError("interval must be a finite number of seconds, not " + core::format_repr(seconds));
    return std::clamp(seconds, MIN_INTERVAL, MAX_INTERVAL);
}

std::string watch_start_text(const fs::path& input_dir, double interval) {
    return "Memantau folder " + input_dir.string() + " (cek tiap " + core::format_general(interval, 6) +
           " detik). Tekan Stop / Ctrl+C untuk berhenti.";
}

namespace {

fs::path resolved(const fs::path& p) {
    // An empty path stands for the current folder. weakly_canonical accepts a tail that does not
    // exist, so a done folder not yet created can still be compared; on an error the path is
    // tidied by its spelling alone.
    std::error_code ec;
    fs::path abs = fs::absolute(p.empty() ? fs::path(".") : p, ec);
    if (ec) abs = p;
    fs::path c = fs::weakly_canonical(abs, ec);
    return ec ? abs.lexically_normal() : c;
}

std::vector<std::string> parts(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) {
        // A trailing slash yields an empty last component. Dropping it makes "done/" and "done"
        // compare equal.
        std::string t = c.string();
        if (!t.empty()) out.push_back(std::move(t));
    }
    return out;
}

// The part of `p` below `base` (both spelled the same way); nothing when `p`
// does not lie below it.
std::optional<fs::path> below(const fs::path& p, const fs::path& base) {
    auto a = parts(p), b = parts(base);
    // The size test comes first: it keeps std::equal inside `a` and rules out the base itself.
    // Whole components are compared, so "/in2/a.png" is not below "/in", while "/in/x/a.png" gives
    // "x/a.png".
    if (b.size() >= a.size() || !std::equal(b.begin(), b.end(), a.begin())) return std::nullopt;
    fs::path rel;
    for (std::size_t i = b.size(); i < a.size(); ++i) rel /= a[i];
    return rel;
}

}  // namespace

bool inside_done(const fs::path& picture, const fs::path& done) {
    // The picture's folder is resolved, not the picture: a linked picture
    // file still lies where its link is.
    return below(resolved(picture.parent_path()) / picture.filename(), resolved(done)).has_value();
}

fs::path move_to_done(const fs::path& picture, const fs::path& input_dir, const fs::path& done_dir,
                      std::time_t now) {
    // Paths are compared as spelled here, without resolving them. A picture that is not below
    // input_dir in that spelling goes straight into the done folder under its bare name.
    fs::path rel = below(picture, input_dir).value_or(picture.filename());
    fs::path target = done_dir / rel;
    fs::create_directories(target.parent_path().empty() ? fs::path(".") : target.parent_path());
    if (platform::move_no_replace(picture, target)) return target;

    const std::string name = target.filename().string();
    const std::string suffix = suffix_of(name);
    const std::string stem = name.substr(0, name.size() - suffix.size());
    // For "a.png" and the time 1000 the names tried are "a_1000.png", "a_1000_2.png",
    // "a_1000_3.png" and so on.
    const std::string stamp = stem + "_" + std::to_string(static_cast<long long>(now));
    for (int n = 1;; ++n) {
        fs::path candidate = target;
        candidate.replace_filename(stamp + (n == 1 ? "" : "_" + std::to_string(n)) + suffix);
        if (platform::move_no_replace(picture, candidate)) return candidate;
        if (n > 100000) throw core::OSError("no free name in the done folder for '" + picture.string() + "'");
    }
}

}  // namespace detail

void watch_folder(const fs::path& input_dir, const fs::path& output_dir, tracing::TraceOptions& options,
                  const WatchSettings& settings) {
    const double interval = detail::watch_interval(settings.interval);
    std::optional<platform::Event> own_stop;
    const platform::Event* stop = settings.stop;
    // The private event is never set; it gives the loop and its wait something to look at when the
    // caller has no stop of its own.
    if (!stop) stop = &own_stop.emplace();
    auto status = [&](const std::string& text) {
        if (settings.on_status) settings.on_status(text);
    };
    auto check_interrupt = [&] {
        if (settings.interrupt && settings.interrupt->is_set()) throw Interrupted();
    };
    const std::vector<std::string>& formats = settings.formats;
    if (std::find(formats.begin(), formats.end(), "jpg") != formats.end()) {
        if (auto refusal = previews_refused({input_dir}, output_dir, settings.recursive))
            throw core::ValueError(*refusal);
    }
    status(detail::watch_start_text(input_dir, interval));

    // seen_sizes holds the size from the last scan, handled the paths that later scans pass over.
    // Both start empty, so nothing is remembered from an earlier watch.
    std::map<std::string, std::uintmax_t> seen_sizes;
    std::set<std::string> handled;
    RunControl control{stop, settings.interrupt, settings.worker_program};

    while (!stop->is_set()) {
        check_interrupt();
        if (settings.before_scan) settings.before_scan();
        std::vector<FoundImage> ready;
        for (auto& found : find_images({input_dir}, settings.recursive)) {
            const std::string key = found.src.string();
            if (handled.count(key)) continue;
            // Matters when the done folder lies inside the watched one: a recursive scan would
            // find the moved pictures there and convert them again.
            if (settings.done_dir && detail::inside_done(found.src, *settings.done_dir)) continue;
            std::error_code ec;
            std::uintmax_t size = fs::file_size(found.src, ec);
            if (ec) continue;
            auto it = seen_sizes.find(key);
            // The first sight of a file only records its size. With sizes 0, 500, 900, 900 in four
            // scans it becomes ready in the fourth; an empty file does not qualify however long it
            // stays.
            if (it != seen_sizes.end() && it->second == size && size > 0) ready.push_back(found);
            seen_sizes[key] = size;
        }
        if (!ready.empty()) {
            Plan plan = plan_jobs(ready, output_dir, false, formats);
            for (const auto& s : plan.skipped) handled.insert(s.string());
            if (!plan.skipped.empty())
                status(std::to_string(plan.skipped.size()) + " file dilewati karena hasilnya sudah ada.");
            std::vector<JobResult> results =
                run_jobs(plan.jobs, options, settings.workers, settings.on_result, formats, control);
            write_log(output_dir, results);
            for (const JobResult& r : results) {
                // Failed results are entered too, so a picture that cannot be converted is not
                // tried again at every scan.
                handled.insert(r.src);
                seen_sizes.erase(r.src);
                if (r.ok && settings.done_dir) {
                    detail::move_to_done(platform::path_from_text(r.src), input_dir, *settings.done_dir, std::time(nullptr));
                    // After the move the path is free again. Forgetting it here and in seen_sizes
                    // lets a new picture of the same name be converted, once its own size has held
                    // still.
                    handled.erase(r.src);
                }
            }
        }
        check_interrupt();
        if (settings.interrupt) {
            // Both the stop and Ctrl+C cut the wait short.
            const double deadline_wait = interval;
            std::vector<bool> ready_fds;
            double left = deadline_wait;
            const auto t0 = std::chrono::steady_clock::now();
            while (left > 0 && !stop->is_set() && !settings.interrupt->is_set()) {
                // One wait is capped at about 1000 seconds to keep the figure within an int, and
                // the loop goes on with what is left of a longer interval. The added millisecond
                // keeps a remainder below 1 ms from becoming a zero timeout that spins.
                int ms = static_cast<int>(std::min(left * 1000.0, 1e6)) + 1;
                platform::wait_readable({stop->wait_fd(), settings.interrupt->wait_fd()}, ms, ready_fds);
                left = deadline_wait - std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            }
        } else {
            stop->wait_for(interval);
        }
    }
    status("Watch berhenti.");
}

}  // namespace velkin::batch
