#include "batch/runner.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>

#include "batch/pool.h"
#include "batch/workers.h"
#include "conversion/convert.h"
#include "core/errors.h"
#include "platform/paths.h"
#include "writers/extras.h"

namespace velkin::batch {

using json = nlohmann::ordered_json;

namespace {

tracing::TraceResult unavailable(const std::filesystem::path&, const std::filesystem::path&,
                                 const tracing::TraceOptions&, const std::vector<std::string>&) {
    throw core::RuntimeError("trace_file is not available in this build");
}

ConvertFn& convert_slot() {
    static ConvertFn fn = unavailable;
    return fn;
}

// The kind name that marks a failure worth one more try in a process of its own.
constexpr const char* MEMORY_KIND = "MemoryError";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

JobResult failed_result(const std::string& src, const std::string& dst, std::string message, double seconds) {
    JobResult r;
    r.src = src;
    r.dst = dst;
    r.ok = false;
    r.message = std::move(message);
    r.seconds = seconds;
    return r;
}

long long stat_int(const json& stats, const char* name) {
    if (!stats.is_object() || !stats.contains(name)) return 0;
    const json& v = stats[name];
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    return 0;
}

bool aborting() {
    const platform::Event* a = abort_event();
    return a && a->is_set();
}

}  // namespace

namespace detail {

namespace {

namespace fs = std::filesystem;

// What the writer leaves of `target` when it is stopped half-way: its
// ".part" goes, and a ".old" whose target is missing goes back.
void undo_one(const fs::path& target) {
    fs::path part = target, old = target;
    part += ".part";
    old += ".old";
    std::error_code ec;
    fs::remove(part, ec);
    // Moved aside and not yet replaced: the previous version goes back.
    if (!fs::exists(fs::symlink_status(target, ec)) && fs::exists(fs::symlink_status(old, ec)))
        fs::rename(old, target, ec);
}

// Whether `name` is one of the icon files of the SVG with stem `stem`: the
// stem, "_", a number of at least two digits, and one of `suffixes`.
bool icon_file_name(const std::string& name, const std::string& stem, const std::vector<std::string>& suffixes) {
    if (name.size() <= stem.size() + 1 || name.compare(0, stem.size(), stem) != 0 || name[stem.size()] != '_')
        return false;
    std::size_t i = stem.size() + 1, digits = 0;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i, ++digits;
    if (digits < 2) return false;
    const std::string rest = name.substr(i);
    return std::find(suffixes.begin(), suffixes.end(), rest) != suffixes.end();
}

}  // namespace

void undo_partial_write(const Job& job, const std::vector<std::string>& formats) {
    writers::OutputPaths planned;
    try {
        planned = conversion::output_paths(job.dst, formats);
    } catch (const std::exception&) {
        planned = {{"svg", job.dst}};
    }
    for (const auto& entry : planned) undo_one(entry.second);

    // The icon files (<stem>_ikon/<stem>_01.svg and their companions) are
    // written in the same go; how many there were is known only to the dead
    // worker, so the folder's entries named like them are looked at, and
    // nothing else in it.
    try {
        const fs::path& svg = planned.front().second;
        const std::string stem = conversion::detail::name_stem(svg);
        const fs::path folder = svg.parent_path() / (stem + writers::ICON_FOLDER);
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
        std::vector<std::string> suffixes;
        for (const auto& entry : planned) suffixes.push_back("." + entry.first);
        std::vector<fs::path> targets;
        for (const auto& e : fs::directory_iterator(folder, ec)) {
            std::string name = e.path().filename().string();
            for (const char* tail : {".part", ".old"}) {
                const std::size_t n = std::strlen(tail);
                if (name.size() > n && name.compare(name.size() - n, n, tail) == 0) {
                    const std::string base = name.substr(0, name.size() - n);
                    if (icon_file_name(base, stem, suffixes)) targets.push_back(folder / base);
                }
            }
        }
        std::sort(targets.begin(), targets.end());
        targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
        for (const fs::path& t : targets) undo_one(t);
        // A folder that the stopped conversion made and left empty goes too;
        // one with anything in it stays.
        if (fs::is_empty(folder, ec) && !ec) fs::remove(folder, ec);
    } catch (const std::exception&) {
    }
}

std::string trimmed_failure(const std::string& kind, const std::string& text) {
    std::size_t b = 0, e = text.size();
    while (b < e && is_space(text[b])) ++b;
    while (e > b && is_space(text[e - 1])) --e;
    if (b == e) return kind;
    return kind + ": " + text.substr(b, e - b);
}

}  // namespace detail

const ConvertFn& convert_fn() { return convert_slot(); }

void set_convert_fn(ConvertFn fn) { convert_slot() = fn ? std::move(fn) : ConvertFn(unavailable); }

JobResult convert_one(const std::string& src, const std::string& dst, const json& options,
                      const std::vector<std::string>& formats) {
    const auto t0 = std::chrono::steady_clock::now();
    JobResult r;
    r.src = src;
    r.dst = dst;
    try {
        tracing::TraceOptions opts = tracing::TraceOptions::from_json(options);
        tracing::TraceResult tr = convert_fn()(platform::path_from_text(src), platform::path_from_text(dst), opts, formats);
        r.ok = true;
        r.message = "ok";
        r.seconds = tr.seconds;
        r.paths = tr.paths;
        r.anchors = tr.anchors;
        r.colors = tr.colors;
        r.icons = stat_int(tr.stats, "icons");
        r.preset.clear();
        std::vector<std::string> tips;
        if (tr.stats.is_object()) {
            if (tr.stats.contains("preset") && tr.stats["preset"].is_string())
                r.preset = tr.stats["preset"].get<std::string>();
            if (tr.stats.contains("tips") && tr.stats["tips"].is_array())
                for (const auto& t : tr.stats["tips"])
                    if (t.is_string()) tips.push_back(t.get<std::string>());
        }
        r.tips = std::move(tips);
        return r;
    } catch (const Interrupted&) {
        throw;
    } catch (const std::system_error& e) {
        // A thread that cannot start (no room for its stack under the
        // worker's memory bound) is a lack of memory like any other.
        if (e.code() == std::errc::resource_unavailable_try_again || e.code() == std::errc::not_enough_memory)
            return failed_result(src, dst, detail::trimmed_failure(MEMORY_KIND, e.what()), since(t0));
        const std::string kind = core::error_kind(e);
        const std::string full = core::failure_message(e);
        const std::string text = full.size() > kind.size() + 2 ? full.substr(kind.size() + 2) : "";
        return failed_result(src, dst, detail::trimmed_failure(kind, text), since(t0));
    } catch (const std::exception& e) {
        const std::string kind = core::error_kind(e);
        const std::string full = core::failure_message(e);
        const std::string text = full.size() > kind.size() + 2 ? full.substr(kind.size() + 2) : "";
        return failed_result(src, dst, detail::trimmed_failure(kind, text), since(t0));
    } catch (...) {
        return failed_result(src, dst, "RuntimeError: unknown failure", since(t0));
    }
}

int effective_workers(std::optional<int> workers, int total) {
    if (total <= 0) return 0;
    int n = (workers && *workers != 0) ? *workers : default_workers();
    return std::max(1, std::min(n, total));
}

namespace {

struct Batch {
    const std::vector<Job>& jobs;
    const json& opts;
    const std::vector<std::string>& formats;
    const OnResult& on_result;
    const RunControl& control;
    std::vector<JobResult> results;

    int total() const { return static_cast<int>(jobs.size()); }

    bool stop_set() const { return control.stop && control.stop->is_set(); }
    void check_interrupt() const {
        if (control.interrupt && control.interrupt->is_set()) throw Interrupted();
    }

    void report(JobResult r) {
        results.push_back(std::move(r));
        if (on_result) on_result(results.back(), static_cast<int>(results.size()), total());
    }

    WorkerTask task(std::size_t i) const {
        return WorkerTask{i, jobs[i].src.string(), jobs[i].dst.string(), opts, formats};
    }

    std::vector<const platform::Event*> wakers(bool with_stop) const {
        std::vector<const platform::Event*> w;
        if (with_stop && control.stop) w.push_back(control.stop);
        if (control.interrupt) w.push_back(control.interrupt);
        if (const platform::Event* a = abort_event()) w.push_back(a);
        return w;
    }

    // Closes the pool (killing it when the abort request came, or when `kill`
    // says so) and puts back the files of every job whose worker was killed
    // in the middle.
    void finish(WorkerPool& pool, bool kill = false) {
        if (kill)
            pool.terminate();
        else
            pool.close();
        for (std::uint64_t t : pool.killed_tasks())
            if (t < jobs.size()) detail::undo_partial_write(jobs[t], formats);
    }

    void run_here() {
        for (const Job& job : jobs) {
            if (stop_set()) return;
            check_interrupt();
            report(convert_one(job.src.string(), job.dst.string(), opts, formats));
        }
    }

    // The pool phase; returns the jobs to redo, in the order they are due.
    // Empty after a stop.
    std::vector<std::size_t> run_pool(int workers) {
        std::vector<std::size_t> retry;
        std::vector<bool> finished(jobs.size(), false);
        bool stopped = false, interrupted = false;
        // Each worker of the pool gets its share of the free memory; a job
        // that needs more fails with MemoryError and is redone alone, in a
        // worker without that bound.
        WorkerPool pool(workers, control.worker_program, worker_memory_bound(workers));
        try {
            std::size_t next = 0;
            for (;;) {
                if (stop_set()) {
                    stopped = true;
                    break;
                }
                if ((control.interrupt && control.interrupt->is_set()) || aborting()) {
                    interrupted = true;
                    break;
                }
                while (next < jobs.size() && pool.idle() > 0) pool.submit(task(next++));
                if (pool.busy() == 0 && (pool.broken() || next >= jobs.size())) break;
                WorkerPool::Outcome o = pool.next(wakers(true));
                if (o.kind == WorkerPool::Outcome::Result) {
                    finished[*o.task] = true;
                    if (!o.result.ok && o.result.message.find(MEMORY_KIND) != std::string::npos)
                        retry.push_back(*o.task);
                    else
                        report(std::move(o.result));
                } else if (o.kind == WorkerPool::Outcome::Died && o.task && *o.task < jobs.size()) {
                    detail::undo_partial_write(jobs[*o.task], formats);
                }
                // A death breaks the pool: no more jobs go out, the results of
                // the other busy workers still come in.
            }
        } catch (...) {
            finish(pool);
            throw;
        }
        finish(pool);
        if (interrupted || aborting()) throw Interrupted();
        if (stopped) return {};
        if (pool.broken())
            for (std::size_t i = 0; i < jobs.size(); ++i)
                if (!finished[i]) retry.push_back(i);
        return retry;
    }

    // Each job once more, alone in a fresh worker process; a job that ends its
    // process fails and the next one gets a new process.
    void redo(const std::vector<std::size_t>& retry) {
        std::optional<WorkerPool> single;
        for (std::size_t i : retry) {
            if (stop_set()) break;
            check_interrupt();
            if (!single || single->broken()) {
                single.reset();
                single.emplace(1, control.worker_program);
            }
            single->submit(task(i));
            WorkerPool::Outcome o = single->next(wakers(false));
            if (o.kind == WorkerPool::Outcome::Woken) {
                // As in the calling process, Ctrl+C ends the redone
                // conversion at once: nothing of it is written.
                finish(*single, true);
                throw Interrupted();
            }
            if (o.kind == WorkerPool::Outcome::Result) {
                report(std::move(o.result));
            } else {
                detail::undo_partial_write(jobs[i], formats);
                report(failed_result(jobs[i].src.string(), jobs[i].dst.string(),
                                     "RuntimeError: the conversion ended its worker process abruptly (" + o.how + ")",
                                     o.seconds));
            }
        }
    }
};

}  // namespace

std::vector<JobResult> run_jobs(const std::vector<Job>& jobs, tracing::TraceOptions& options,
                                std::optional<int> workers, const OnResult& on_result,
                                const std::vector<std::string>& formats, const RunControl& control) {
    const std::vector<std::string> frozen = formats;
    const json opts = options.validate().to_json();
    if (jobs.empty()) return {};
    Batch batch{jobs, opts, frozen, on_result, control, {}};
    const int n = effective_workers(workers, batch.total());
    if (n == 1) {
        batch.run_here();
    } else {
        batch.redo(batch.run_pool(n));
    }
    return std::move(batch.results);
}

}  // namespace velkin::batch
