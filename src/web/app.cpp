/*
 * Runs a queue of picture conversions for the web front and keeps its settings. add() files a job
 * and calls _pump(), which reserves an output name, marks the job running and submits it to the
 * worker pool; the pool's callback arrives in _finished(), which records the result and calls
 * _pump() again for the freed place. lock_ guards the job table, the reserved names, the running
 * count and the pool, and one thread may take it twice. settings_mu_ may be taken while lock_ is
 * held, never the other way round. To end, close() comes before finish().
 */
#include "web/app.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "batch/workers.h"
#include "conversion/convert.h"
#include "core/errors.h"
#include "core/format.h"
#include "desktop/reveal.h"
#include "desktop/statefile.h"
#include "platform/fileio.h"
#include "platform/paths.h"
#include "tracing/options.h"

namespace velkin::web {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// The last line of a text, lines ending at any line break.
std::string last_line(const std::string& s) {
    // "a\nb\n" gives "b", because a break at the very end opens no new line; "a\n\n" gives an
    // empty text, its last line being empty.
    std::vector<std::string> lines;
    std::string cur;
    bool open = false;  // a line has begun since the last break
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // brk is the length of the break in bytes: 2 for CR LF and for U+0085 in UTF-8, 3 for
        // U+2028 and U+2029.
        std::size_t brk = 0;
        if (c == '\n' || c == '\v' || c == '\f' || c == 0x1C || c == 0x1D || c == 0x1E) brk = 1;
        else if (c == '\r') brk = (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
        else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) brk = 2;
        else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
            brk = 3;
        if (brk) {
            lines.push_back(cur);
            cur.clear();
            open = false;
            // The loop's own step covers one byte of the break, so only the others are skipped
            // here.
            i += brk - 1;
        } else {
            cur += s[i];
            open = true;
        }
    }
    if (open) lines.push_back(cur);
    return lines.empty() ? std::string() : lines.back();
}

[[noreturn]] void raise_os(int err, const fs::path& p) {
    const std::string text = "[Errno " + std::to_string(err) + "] " + platform::errno_text(err) + ": " +
                             core::repr_str(platform::path_to_text(p));
    if (err == ENOENT) throw core::FileNotFoundError(text);
    if (err == EACCES || err == EPERM) throw core::PermissionError(text);
    throw core::OSError(text);
}

// Creates a folder and its missing parents; an existing folder is accepted.
void make_dirs(const fs::path& dir) {
    fs::path at;
    // Tries every prefix of the path in turn, so "a/b/c" makes "a", "a/b" and "a/b/c".
    for (const auto& part : dir) {
        at /= part;
        if (platform::make_dir(at, 0777) == 0) continue;
        // errno is saved before file_info() can change it. The folder counts as made whenever a
        // directory stands there, whatever make_dir reported, which also covers roots and folders
        // another process has just made.
        const int err = errno;
        if (const auto info = platform::file_info(at); info && info->is_directory) continue;
        raise_os(err == EEXIST ? EEXIST : err, dir);
    }
}

// Whether anything stands at the path (a dangling link counts).
bool taken(const fs::path& p) {
    // The path is looked at without following links. Only a clear "not there" counts as free; any
    // other error is raised, since the name might be in use.
    if (platform::file_info(p, false)) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    raise_os(errno, p);
}

// repr() of an error: its kind and its text in quotes.
std::string error_repr(const std::exception& e) {
    // An error of kind RuntimeError without text gives "RuntimeError()", the same form that
    // _finished() uses for an unknown exception.
    const std::string kind = core::error_kind(e);
    const std::string text = e.what();
    return kind + "(" + (text.empty() ? "" : core::repr_str(text)) + ")";
}

// The stem a destination is named after.
std::string dst_stem(const std::string& name) {
    std::string comp = name;
    // Both kinds of slash count on every platform, because the name may come from another system:
    // "C:\pics\logo.final.png" ends as "logo.final", and "C:cat.png" as "cat".
    const std::size_t sep = comp.find_last_of("/\\");
    if (sep != std::string::npos) comp = comp.substr(sep + 1);
    else if (comp.size() >= 2 && comp[1] == ':' && std::isalpha(static_cast<unsigned char>(comp[0])))
        comp = comp.substr(2);
    const std::size_t dot = comp.rfind('.');
    // A dot at the start or the end begins no extension. ".png" keeps its text here and becomes
    // "png" when the outer dots are trimmed below.
    if (dot != std::string::npos && dot != 0 && dot + 1 != comp.size()) comp = comp.substr(0, dot);
    if (comp.empty()) return "gambar";
    for (char& c : comp) {
        const auto u = static_cast<unsigned char>(c);
        // Control characters are tested first, which also keeps a zero byte away from strchr,
        // where it would match the end of the list.
        if (u < 0x20 || std::strchr("<>:/\\|?*\"", c)) c = '_';
    }
    // Outer spaces and dots are trimmed last; a name made of nothing else falls back to "gambar".
    const std::size_t b = comp.find_first_not_of(" .");
    if (b == std::string::npos) return "gambar";
    const std::size_t e = comp.find_last_not_of(" .");
    return comp.substr(b, e - b + 1);
}

}  // namespace

// Picks a message for the user by searching the error text, so the error names matched here must
// stay as the failures spell them. Anything unmatched shows only its last line, since a longer
// report usually ends with the error itself.
std::string _friendly(const std::string& message) {
    if (message.find("MemoryError") != std::string::npos)
        return "Memori komputer tidak cukup. Tutup aplikasi lain, lalu coba lagi.";
    if (message.find("cannot identify image") != std::string::npos ||
        message.find("UnidentifiedImageError") != std::string::npos)
        return "File ini bukan gambar yang bisa dibaca.";
    return "Gagal dikonversi: " + first_chars(last_line(message), 200);
}

// Going through text gives the double nearest to the one-decimal number, so 12.34 becomes 12.3 and
// prints in JSON without a tail of digits.
double round_tenth(double x) { return core::parse_double(core::format_fixed(x, 1)); }

// Seconds of the system clock, which can jump when the clock is set. Times compared with
// last_seen_ or a job's start must come from here too.
double wall_time() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// ---- construction and settings ----

App::App(AppEnv env, std::optional<int> workers, double idle_exit)
    : env_(std::move(env)), token_(desktop::new_token()), idle_exit_(idle_exit) {
    const json saved = _load_settings(env_.paths.settings_file);
    // A missing key and a value of the wrong type both read as empty text, so a damaged setting
    // falls back to its default.
    const auto text = [&](const char* key) -> std::string {
        const auto it = saved.find(key);
        return it != saved.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string out = text("output");
    settings_.output = out.empty() ? platform::path_to_text(default_output()) : out;
    settings_.last_input = text("last_input");
    const std::string preset = text("preset");
    settings_.preset = is_shown_preset(preset) ? preset : "auto";
    const auto f = saved.find("formats");
    // Walking the known formats rather than the saved list drops unknown names and duplicates and
    // gives a fixed order.
    for (const auto fmt : EXTRA_FORMATS) {
        bool found = false;
        if (f != saved.end() && f->is_array())
            for (const auto& v : *f) found = found || (v.is_string() && v.get<std::string>() == fmt);
        if (found) settings_.formats.emplace_back(fmt);
    }
    settings_.split = is_set(saved, "split");
    settings_.abut = is_set(saved, "abut");
    settings_.remove_bg = is_set(saved, "remove_bg");
    // No number and 0 both mean the default; a negative number ends as 1, so the queue can always
    // move.
    workers_ = workers && *workers != 0 ? *workers : batch::default_workers();
    workers_ = std::max(1, workers_);
    last_seen_ = wall_time();
}

std::shared_ptr<App> App::create(AppEnv env, std::optional<int> workers, double idle_exit) {
    // The object has to be owned by a shared_ptr: _pump() uses weak_from_this(), and without an
    // owner that pointer would be empty and every result would be lost.
    return std::shared_ptr<App>(new App(std::move(env), workers, idle_exit));
}

App::~App() = default;

// Returns a copy taken under the lock, so that a caller sees one consistent set of values.
WebSettings App::settings() const {
    std::lock_guard g(settings_mu_);
    return settings_;
}

fs::path App::output() const {
    std::lock_guard g(settings_mu_);
    return platform::path_from_text(settings_.output);
}

std::string App::preset() const {
    std::lock_guard g(settings_mu_);
    return settings_.preset;
}

void App::set_output(const fs::path& p) {
    std::lock_guard g(settings_mu_);
    settings_.output = platform::path_to_text(p);
}

void App::set_last_input(const std::string& p) {
    std::lock_guard g(settings_mu_);
    settings_.last_input = p;
}

void App::set_preset(const std::string& p) {
    std::lock_guard g(settings_mu_);
    settings_.preset = p;
}

void App::set_formats(std::vector<std::string> formats, bool split, bool abut, bool remove_bg) {
    std::lock_guard g(settings_mu_);
    settings_.formats = std::move(formats);
    settings_.split = split;
    settings_.abut = abut;
    settings_.remove_bg = remove_bg;
}

void App::save_settings() {
    // One save at a time, each through a temporary file: a reader or a crash
    // never sees half a file.
    std::lock_guard one(save_mu_);
    // The settings are copied after save_mu_ is taken. Copied earlier, an older state could be
    // written over a newer one by a save that had to wait.
    const std::string text = settings_text(settings());
    try {
        desktop::make_private_dirs(env_.paths.settings_file.parent_path());
        // A failed save is dropped: the settings stay in force in memory, and the next save tries
        // again.
        desktop::write_file_atomic(env_.paths.settings_file, text, 0644);
    } catch (const core::Error&) {
    }
}

json App::state() const {
    const WebSettings s = settings();
    json j = json::object();
    j["product"] = "velkinSVG";
    j["version"] = "1.18.3";
    j["output"] = s.output;
    j["preset"] = s.preset;
    j["formats"] = s.formats;
    j["split"] = s.split;
    j["abut"] = s.abut;
    j["remove_bg"] = s.remove_bg;
    j["workers"] = workers_;
    return j;
}

// ---- the table ----

std::shared_ptr<WebJob> App::add(const fs::path& src, const std::string& name, const std::string& preset,
                                 bool uploaded, const std::optional<fs::path>& out) {
    auto job = std::make_shared<WebJob>();
    job->id = desktop::uuid4_hex().substr(0, 12);
    job->name = name;
    job->src = platform::path_to_text(src);
    job->uploaded = uploaded;
    if (out) job->out = platform::path_to_text(*out);
    // The job keeps its own copy of the settings, so later changes do not touch jobs already in
    // the queue. An unknown preset falls back to the one in the settings.
    const WebSettings s = settings();
    job->preset = is_shown_preset(preset) ? preset : s.preset;
    job->formats.push_back("svg");
    for (const auto& f : s.formats) job->formats.push_back(f);
    job->split = s.split;
    job->abut = s.abut;
    job->remove_bg = s.remove_bg;
    {
        std::lock_guard g(lock_);
        // jobs_ and order_ change together under lock_; snapshot() and close() rely on every id in
        // order_ being found in jobs_.
        jobs_[job->id] = job;
        order_.push_back(job->id);
    }
    _pump();
    // This is the live job, which goes on changing under lock_; job() gives a copy to read
    // instead.
    return job;
}

bool App::cancel(const std::string& jid) {
    std::lock_guard g(lock_);
    const auto it = jobs_.find(jid);
    // Only a waiting job can be cancelled. It has no reserved name and no place among the workers
    // yet, so there is nothing else to free, and _pump() passes over it by its status.
    if (it == jobs_.end() || it->second->status != "queued") return false;
    it->second->status = "cancelled";
    if (it->second->uploaded) _unlink(it->second->src);
    return true;
}

bool App::forget(const std::string& jid, bool keep_source) {
    std::lock_guard g(lock_);
    const auto it = jobs_.find(jid);
    if (it == jobs_.end()) return false;
    const std::string& st = it->second->status;
    // A queued or running job stays in the table, because _pump() and _finished() still have to
    // find it.
    if (st != "done" && st != "failed" && st != "cancelled") return false;
    // st refers into the job and the erase below drops the table's hold on it; this pointer keeps
    // the job alive until its source has been dealt with.
    const std::shared_ptr<WebJob> job = it->second;
    jobs_.erase(it);
    order_.erase(std::remove(order_.begin(), order_.end(), jid), order_.end());
    if (job->uploaded && !keep_source) _unlink(job->src);
    return true;
}

std::shared_ptr<WebJob> App::retry(const std::string& jid) {
    std::string src, name, preset;
    bool uploaded = false;
    std::optional<std::string> out;
    {
        std::lock_guard g(lock_);
        const auto it = jobs_.find(jid);
        // Only a failed job whose source still exists is tried again; otherwise the entry stays as
        // it is.
        if (it == jobs_.end() || it->second->status != "failed") return nullptr;
        if (!platform::file_info(platform::path_from_text(it->second->src))) return nullptr;
        src = it->second->src;
        name = it->second->name;
        preset = it->second->preset;
        uploaded = it->second->uploaded;
        out = it->second->out;
        // forget() takes lock_ a second time on this thread, so the mutex has to be recursive. The
        // source is kept because the new job reads the same file.
        forget(jid, true);
    }
    // The new job gets a new id and goes to the end of the queue. Its formats and switches come
    // from the present settings, not from the failed job.
    return add(src, name, preset, uploaded, out ? std::optional<fs::path>(*out) : std::nullopt);
}

bool App::busy() const {
    std::lock_guard g(lock_);
    for (const auto& [id, job] : jobs_)
        if (job->status == "queued" || job->status == "running") return true;
    return false;
}

void App::seen() {
    last_seen_ = wall_time();
    // Zero means that no goodbye is pending, so a page that comes back in time calls off the exit.
    bye_at_ = 0.0;
}

std::optional<WebJob> App::job(const std::string& jid) const {
    std::lock_guard g(lock_);
    const auto it = jobs_.find(jid);
    if (it == jobs_.end()) return std::nullopt;
    return *it->second;
}

bool App::update_job(const std::string& jid, const std::function<void(WebJob&)>& change) {
    std::lock_guard g(lock_);
    const auto it = jobs_.find(jid);
    if (it == jobs_.end()) return false;
    // The change runs with lock_ held, so it should be short and must not wait for another thread
    // that needs the lock.
    change(*it->second);
    return true;
}

int App::running() const {
    std::lock_guard g(lock_);
    return running_;
}

std::vector<std::string> App::reserved() const {
    std::lock_guard g(lock_);
    return {reserved_.begin(), reserved_.end()};
}

json App::snapshot() const {
    const double now = wall_time();
    std::vector<WebJob> copies;
    const fs::path out = output();
    {
        // Only the copying happens under lock_; the JSON is built afterwards, so a long list does
        // not hold up the workers' results.
        std::lock_guard g(lock_);
        copies.reserve(order_.size());
        for (const auto& id : order_) copies.push_back(*jobs_.at(id));
    }
    json list = json::array();
    for (const WebJob& j : copies) {
        json o = json::object();
        o["id"] = j.id;
        o["name"] = j.name;
        o["preset"] = j.preset;
        o["status"] = j.status;
        o["seconds"] = j.seconds ? json(*j.seconds) : json(nullptr);
        o["paths"] = j.paths;
        o["anchors"] = j.anchors;
        o["colors"] = j.colors;
        o["message"] = j.message;
        o["formats"] = j.formats;
        o["icons"] = j.icons;
        o["chosen"] = j.chosen;
        o["tips"] = j.tips;
        // For a job started at 100.0 and a present time of 112.34 this is 12.3; jobs that are not
        // running have null.
        o["elapsed"] = j.status == "running" && j.started ? json(round_tenth(now - *j.started)) : json(nullptr);
        if (j.dst) {
            const fs::path d = platform::path_from_text(*j.dst);
            o["file"] = platform::path_to_text(d.filename());
            o["folder"] = platform::path_to_text(d.parent_path());
        } else {
            o["file"] = "";
            // Without a destination yet, the job's own folder is shown, or else the output folder
            // set at present.
            o["folder"] = j.out && !j.out->empty() ? *j.out : platform::path_to_text(out);
        }
        list.push_back(std::move(o));
    }
    return list;
}

// ---- the queue ----

fs::path App::_dst_for(const std::string& name, const fs::path& out, const std::vector<std::string>& formats) {
    const std::string stem = dst_stem(name);
    // Tries "logo.svg", then "logo (2).svg", "logo (3).svg" and so on. The caller must hold lock_,
    // since the check and the reservation have to be one step.
    for (long long n = 1;; ++n) {
        const fs::path candidate =
            out / platform::path_from_text(n == 1 ? stem + ".svg" : stem + " (" + std::to_string(n) + ").svg");
        // The key ignores ASCII case, so "Logo.svg" and "logo.svg" clash even before either is on
        // disk, as they would on a file system that ignores case.
        const std::string key = lower_ascii(platform::path_to_text(candidate));
        if (reserved_.count(key)) continue;
        bool free = true;
        // Every output file of the job must be free, not just the SVG; a single one that is taken
        // moves the whole set to the next number.
        for (const auto& [fmt, path] : conversion::output_paths(candidate, formats))
            if (taken(path)) {
                free = false;
                break;
            }
        if (!free) continue;
        // The file does not exist yet, so only this entry keeps a second job from the same name.
        // Each way out of a start or a run has to erase it again.
        reserved_.insert(key);
        return candidate;
    }
}

// Needs lock_ held. counted says whether running_ was already raised for this job; lowering it
// wrongly would let too many jobs run.
void App::fail_start(WebJob& job, const std::string& message, bool counted) {
    job.status = "failed";
    job.message = message;
    if (job.dst) reserved_.erase(lower_ascii(*job.dst));
    if (counted) --running_;
}

void App::_pump() {
    std::lock_guard g(lock_);
    if (closed_) return;  // a closing application starts nothing more
    // The walk uses a copy and looks each id up again, so a change to the table during a start
    // cannot break the loop.
    const std::vector<std::string> order = order_;
    for (const auto& id : order) {
        if (running_ >= workers_) break;
        const auto it = jobs_.find(id);
        if (it == jobs_.end()) continue;
        WebJob& job = *it->second;
        if (job.status != "queued") continue;

        fs::path dst;
        try {
            const fs::path folder = job.out && !job.out->empty() ? platform::path_from_text(*job.out) : output();
            make_dirs(folder);
            dst = _dst_for(job.name, folder, job.formats);
        } catch (const core::OSError& e) {
            job.status = "failed";
            job.message = std::string("Folder hasil tidak bisa dipakai: ") + e.what();
            // Only this job fails; the next one may have a folder of its own that works.
            continue;
        }

        // A job that cannot be handed to a worker ends failed here, so that
        // its name and its place among the workers are freed.
        batch::WorkerTask task;
        try {
            tracing::TraceOptions opts = tracing::TraceOptions::for_preset(job.preset);
            json options = opts.validate().to_json();
            options["split_icons"] = job.split;
            options["abut"] = job.abut;
            options["remove_bg"] = job.remove_bg;
            task.src = job.src;
            task.dst = platform::path_to_text(dst);
            task.options = std::move(options);
            task.formats = job.formats;
        } catch (...) {
            // job.dst is not set yet, so the name is released through dst.
            reserved_.erase(lower_ascii(platform::path_to_text(dst)));
            job.status = "failed";
            job.message = _friendly(core::failure_message_current());
            continue;
        }

        // All of this is set before the job is submitted, so that the callback finds the job
        // running, its name known and its place counted, however soon it comes.
        job.status = "running";
        job.started = wall_time();
        job.dst = platform::path_to_text(dst);
        ++running_;

        // A weak pointer, since the application owns the pool and a strong one in the callback
        // could keep both alive. If the application is gone, the result is dropped.
        std::weak_ptr<App> self = weak_from_this();
        const auto done = [self, id](const batch::Conversion& c) {
            if (auto app = self.lock()) app->_finished(id, c);
        };
        try {
            try {
                // The pool is made at the first start, and again after _finished() has dropped a
                // broken one.
                if (!pool_) pool_ = std::make_shared<batch::AsyncPool>(workers_, env_.worker_program);
                pool_->submit(task, done);
            } catch (const core::RuntimeError&) {
                // Broken, or no longer taking work: one new pool, one more try.
                pool_ = std::make_shared<batch::AsyncPool>(workers_, env_.worker_program);
                pool_->submit(task, done);
            }
        } catch (...) {
            // Also reached when the second pool refuses the job; the name and the place are given
            // back.
            fail_start(job, _friendly(core::failure_message_current()), true);
        }
    }
}

void App::_finished(const std::string& jid, const batch::Conversion& fut) {
    {
        std::lock_guard g(lock_);
        // The place is freed before the job is looked up, so the count stays right even when the
        // id is not in the table.
        --running_;
        const auto it = jobs_.find(jid);
        if (it != jobs_.end()) {
            WebJob& job = *it->second;
            // From here on only the files on disk guard the name, through taken(); if a failed job
            // left none, the name is free again.
            reserved_.erase(lower_ascii(job.dst.value_or("")));
            try {
                // A conversion that failed comes back as a result with ok unset and leaves the
                // pool alone. An exception from get() is taken as trouble with the pool, so the
                // pool is dropped.
                const batch::JobResult r = fut.get();
                if (r.ok) {
                    job.status = "done";
                    job.seconds = round_tenth(r.seconds);
                    job.paths = r.paths;
                    job.anchors = r.anchors;
                    job.colors = r.colors;
                    job.icons = r.icons;
                    job.chosen = r.preset;
                    job.tips = r.tips.value_or(std::vector<std::string>{});
                } else {
                    job.status = "failed";
                    job.message = _friendly(r.message);
                }
            } catch (const std::exception& e) {
                job.status = "failed";
                job.message = _friendly(error_repr(e));
                pool_.reset();  // dropped without a shutdown; the next start makes a new one
            } catch (...) {
                job.status = "failed";
                job.message = _friendly("RuntimeError()");
                pool_.reset();
            }
        }
    }
    // Called after failures too, so the next waiting job gets the freed place.
    _pump();
}

// ---- the end ----

bool App::should_exit_at(double now) {
    // Work in the queue keeps the application alive, whatever the clock says. now must come from
    // wall_time().
    if (busy()) return false;
    const double bye = bye_at_;
    if (bye != 0.0 && now - bye > desktop::BYE_GRACE) return true;
    // With idle_exit_ at 60 and the last sign of life at 1000, this turns true just after 1060.
    return now - last_seen_ > idle_exit_;
}

void App::close() {
    std::vector<std::shared_ptr<WebJob>> jobs;
    {
        std::lock_guard g(lock_);
        // Set before the pool is shut down, because results still coming in call _pump(), which
        // would otherwise make a new pool.
        closed_ = true;
        if (pool_) pool_->shutdown(/*wait=*/false, /*cancel_pending=*/true);
        for (const auto& id : order_) jobs.push_back(jobs_.at(id));
    }
    // The jobs are held by their own pointers, so the uploads can be deleted without lock_; those
    // of jobs in every state go.
    for (const auto& j : jobs)
        if (j->uploaded) _unlink(j->src);
}

void App::finish() {
    std::shared_ptr<batch::AsyncPool> pool;
    {
        std::lock_guard g(lock_);
        // The copy keeps the pool alive even if _finished() drops pool_ in the meantime.
        pool = pool_;
    }
    // Joined without lock_, because a callback still on its way needs that lock in _finished() and
    // the two would wait for each other.
    if (pool) pool->join();
    batch::AsyncPool::end_all();
}

desktop::Dialogs& App::dialogs() const { return env_.dialogs ? *env_.dialogs : desktop::native_dialogs(); }

void App::reveal(const fs::path& p) const {
    if (env_.reveal) env_.reveal(p);
    else desktop::reveal(p);
}

std::shared_ptr<std::mutex> App::result_lock(const std::string& dst) {
    std::lock_guard g(result_locks_mu_);
    // The map holds only weak pointers, and entries whose mutex nobody uses any more are cleared
    // on each call, so it does not grow with every file ever handled.
    for (auto it = result_locks_.begin(); it != result_locks_.end();)
        it = it->second.expired() ? result_locks_.erase(it) : std::next(it);
    // "A.svg" and "a.svg" share one mutex, in line with the reserved names.
    auto& slot = result_locks_[lower_ascii(dst)];
    auto m = slot.lock();
    if (!m) {
        m = std::make_shared<std::mutex>();
        slot = m;
    }
    // The caller must keep this pointer for as long as it holds the lock; once the last one is
    // gone, the next call makes a new mutex.
    return m;
}

}  // namespace velkin::web
