/*
 * Answers the HTTP requests of the local page: do_GET serves the page, job lists, colours and
 * images, and do_POST takes uploads, dialog requests, settings and job actions. Both split the
 * target and check the host first, do_POST the origin as well; API routes then need the token, and
 * a request that has it is marked as seen. The job table and the settings live in the shared App.
 * Routes read a job as a copy and send changes back through App's methods, because worker results
 * can change the live record at the same time.
 */
#include "web/handler.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "batch/jobs.h"
#include "core/errors.h"
#include "desktop/statefile.h"
#include "platform/fileio.h"
#include "platform/paths.h"
#include "writers/colours.h"
#include "writers/recolor.h"

namespace velkin::web {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

const char* const HOST_REFUSED = "Alamat tidak dikenal.";
const char* const TOKEN_REFUSED = "Sesi tidak dikenal. Buka velkinSVG dari ikonnya.";
const char* const NOT_THERE = "Tidak ada.";
const char* const NOT_DONE = "Belum selesai.";
const char* const FILE_GONE = "File sudah tidak ada.";

// Upper-case digits are refused, so an id has a single spelling.
bool is_hex_id(std::string_view s) {
    if (s.size() != 12) return false;
    for (const char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The id after `prefix` when the whole path is prefix + a job id.
std::optional<std::string> id_after(const std::string& path, std::string_view prefix) {
    // The length test makes the id the end of the path. "/api/svg/" has 9 characters, so only a
    // path of exactly 21 can match, and one with a further segment never does.
    if (path.size() != prefix.size() + 12 || path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    const std::string id = path.substr(prefix.size());
    if (!is_hex_id(id)) return std::nullopt;
    return id;
}

// The lower-cased suffix of the last component ("" when it has none).
std::string suffix_of(const std::string& name) {
    // Both kinds of slash end a component, whichever system the name came from. "photo.PNG" gives
    // ".png", while "photo", "photo." and ".png" give an empty text, the last because its dot
    // comes first.
    const std::size_t sep = name.find_last_of("/\\");
    const std::string comp = sep == std::string::npos ? name : name.substr(sep + 1);
    const std::size_t dot = comp.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == comp.size()) return "";
    return lower_ascii(comp.substr(dot));
}

// The comparison is exact, so the suffix must already be in lower case, as suffix_of returns it.
bool accepted_suffix(const std::string& suffix) {
    return std::find(batch::IMAGE_EXTS.begin(), batch::IMAGE_EXTS.end(), suffix) != batch::IMAGE_EXTS.end();
}

std::string last_component(const std::string& name) {
    const std::size_t sep = name.find_last_of("/\\");
    return sep == std::string::npos ? name : name.substr(sep + 1);
}

json ok_reply() {
    json j = json::object();
    j["ok"] = true;
    return j;
}

json colour_list(const std::vector<writers::ColourCount>& cols) {
    json list = json::array();
    for (const auto& c : cols) {
        json o = json::object();
        o["fill"] = c.fill;
        o["paths"] = c.paths;
        list.push_back(std::move(o));
    }
    return list;
}

// The preset a body asks for, or the application's.
std::string preset_from(const json& body, App& app) {
    // is_set has to come first: indexing a const JSON object needs the member to exist. A missing,
    // empty or non-string preset falls back to the saved one.
    if (is_set(body, "preset") && body["preset"].is_string()) return body["preset"].get<std::string>();
    return app.preset();
}

}  // namespace

namespace detail {

// Cuts a request target into path and query without decoding either. The fragment is dropped
// first, so a question mark behind "#" cannot start a query.
std::pair<std::string, std::string> split_target(const std::string& target) {
    std::string t = target;
    const std::size_t hash = t.find('#');
    if (hash != std::string::npos) t.resize(hash);
    // An absolute target ("http://host/path") keeps only its path.
    if (t.rfind("http://", 0) == 0 || t.rfind("https://", 0) == 0) {
        const std::size_t slash = t.find('/', t.find("//") + 2);
        const std::size_t q = t.find('?', t.find("//") + 2);
        if (slash == std::string::npos || (q != std::string::npos && q < slash))
            t = q == std::string::npos ? "" : t.substr(q);
        else
            t = t.substr(slash);
    }
    const std::size_t q = t.find('?');
    if (q == std::string::npos) return {t, ""};
    return {t.substr(0, q), t.substr(q + 1)};
}

}  // namespace detail

desktop::HandlerFactory handler_factory() {
    return [] { return std::make_unique<Handler>(); };
}

// ---- GET and HEAD ----

void Handler::do_GET() {
    const auto [route, qs] = detail::split_target(path());
    const desktop::Query query = desktop::parse_query(qs);
    if (!_host_ok()) return _error(400, HOST_REFUSED);
    const fs::path& ui = web().env().paths.ui_dir;
    // The page and its icon are served after the host check alone; the token is asked for further
    // down, on the /api/ routes.
    if (route == "/" || route == "/index.html") return _page(ui / "index.html");
    if (route == "/favicon.svg") {
        const auto icon = desktop::read_bytes(ui / "favicon.svg");
        if (!icon) throw core::FileNotFoundError("favicon.svg is missing");
        return _send(200, *icon, "image/svg+xml");
    }
    if (route.rfind("/api/", 0) != 0) return _error(404, NOT_THERE);
    if (!_token_ok(query)) return _error(403, TOKEN_REFUSED);
    // Requests refused above never get here, so they do not count as activity.
    web().seen();

    if (route == "/api/ping") return _json(ok_reply());
    if (route == "/api/state") return _json(web().state());
    if (route == "/api/jobs") {
        json j = json::object();
        j["jobs"] = web().snapshot();
        j["output"] = platform::path_to_text(web().output());
        return _json(j);
    }
    if (const auto id = id_after(route, "/api/colors/")) return colors_route(*id);
    if (const auto id = id_after(route, "/api/svg/")) return serve_file("svg", *id);
    if (const auto id = id_after(route, "/api/source/")) return serve_file("source", *id);
    _error(404, NOT_THERE);
}

void Handler::colors_route(const std::string& jid) {
    // The record is a copy taken under the job lock, so status and dst belong together even if the
    // job changes meanwhile.
    const auto job = web().job(jid);
    if (!job || job->status != "done") return _error(404, NOT_DONE);
    std::vector<writers::ColourCount> cols;
    // The result can be moved, deleted or edited after the conversion, so a file that cannot be
    // read or understood is answered as gone.
    try {
        cols = writers::colours(platform::path_from_text(job->dst.value_or("")));
    } catch (const core::OSError&) {
        return _error(404, FILE_GONE);
    } catch (const core::ValueError&) {
        return _error(404, FILE_GONE);
    }
    json j = json::object();
    j["colors"] = colour_list(cols);
    _json(j);
}

// The path comes from the job record, and the request supplies just the id. A kind other than
// "svg" means the source picture, which is served whatever the job's status; the result needs a
// finished job.
void Handler::serve_file(const std::string& kind, const std::string& jid) {
    const auto job = web().job(jid);
    if (!job) return _error(404, NOT_THERE);
    fs::path file;
    if (kind == "svg") {
        if (job->status != "done") return _error(404, NOT_DONE);
        file = platform::path_from_text(job->dst.value_or(""));
    } else {
        file = platform::path_from_text(job->src);
    }
    // The file is read whole before the reply begins, so one that has vanished can still be
    // answered with 404.
    const auto bytes = desktop::read_bytes(file);
    if (!bytes) return _error(404, FILE_GONE);
    _send(200, *bytes, kind == "svg" ? "image/svg+xml" : desktop::image_type(file));
}

// ---- POST ----

void Handler::do_POST() {
    const auto [route, qs] = detail::split_target(path());
    const desktop::Query query = desktop::parse_query(qs);
    if (!_host_ok() || !_origin_ok()) return _error(400, HOST_REFUSED);
    if (!_token_ok(query)) return _error(403, TOKEN_REFUSED);
    App& app = web();
    app.seen();

    if (route == "/api/bye") {
        // This just stores the current time; nothing is stopped here.
        app.say_bye();
        return _json(ok_reply());
    }
    if (route == "/api/quit") {
        // The reply is sent before the shutdown is started. The shutdown runs on a detached
        // thread, so this handler returns without waiting for it, and the lambda holds its own
        // copy of the server handle because the thread can outlive the handler.
        _json(ok_reply());
        std::thread([server = server()] { server->shutdown(); }).detach();
        return;
    }
    if (route == "/api/upload") return upload(query);
    if (route == "/api/pick-folder") return pick_folder();
    if (route == "/api/pick-files") return pick_files();
    if (route == "/api/preset") {
        const json body = _json_body();
        // On a body that is not an object, find returns end(), so it counts as naming no preset.
        // An unknown preset changes nothing either, and the reply then carries the one still in
        // force.
        const auto it = body.find("preset");
        if (it != body.end() && it->is_string() && is_shown_preset(it->get<std::string>())) {
            app.set_preset(it->get<std::string>());
            app.save_settings();
        }
        json j = ok_reply();
        j["preset"] = app.preset();
        return _json(j);
    }
    if (route == "/api/formats") {
        const json body = _json_body();
        std::vector<std::string> formats;
        // The loop runs over EXTRA_FORMATS, not over the body, so unknown members are ignored and
        // the order is fixed: a body with jpg before eps still gives eps, jpg.
        for (const auto f : EXTRA_FORMATS)
            if (is_set(body, std::string(f).c_str())) formats.emplace_back(f);
        // A missing switch counts as off, so a request must carry all the choices that are to stay
        // on.
        const bool split = is_set(body, "split"), abut = is_set(body, "abut"), remove_bg = is_set(body, "remove_bg");
        app.set_formats(formats, split, abut, remove_bg);
        app.save_settings();
        json j = ok_reply();
        j["formats"] = formats;
        j["split"] = split;
        j["abut"] = abut;
        j["remove_bg"] = remove_bg;
        return _json(j);
    }
    if (route == "/api/open-output") {
        app.reveal(app.output());
        return _json(ok_reply());
    }
    if (const auto id = id_after(route, "/api/recolor/")) return recolor_route(*id);
    // The action handed on is one of these four words, so job_action needs no branch for an
    // unknown one.
    for (const char* action : {"reveal", "cancel", "forget", "retry"})
        if (const auto id = id_after(route, std::string("/api/") + action + "/")) return job_action(action, *id);
    _error(404, NOT_THERE);
}

void Handler::upload(const desktop::Query& query) {
    App& app = web();
    const auto q = [&](const char* key) -> std::optional<std::string> {
        // A key given more than once yields its first value, and the fallbacks below apply when
        // the key is absent.
        const auto it = query.find(key);
        if (it == query.end() || it->second.empty()) return std::nullopt;
        return it->second.front();
    };
    // The name is cut to 200 code points first, and the suffix is then taken from what is left.
    const std::string name = first_chars(q("name").value_or("gambar.png"), 200);
    const std::string suffix = suffix_of(name);
    if (!accepted_suffix(suffix)) return _error(415, name + ": bukan file gambar (PNG, JPG, WEBP).");
    const auto data = _body(MAX_UPLOAD);
    // A body that ends before its announced length is refused like an empty one:
    // a cut-off picture is never stored.
    const auto declared = desktop::detail::parse_content_length(header("Content-Length").value_or("0"));
    // A missing length header counts as 0, which no non-empty body can match, so such an upload is
    // refused too.
    if (!data || data->empty() || !declared || static_cast<std::int64_t>(data->size()) != *declared)
        return _error(413, name + ": file kosong atau lebih besar dari 60 MB.");
    const fs::path& inbox = app.env().paths.inbox;
    desktop::make_private_dirs(inbox);
    // Only the checked suffix of the sent name reaches the file system. The fresh id keeps two
    // uploads called "a.png" apart.
    const fs::path stored = inbox / (desktop::uuid4_hex() + suffix);
    const int fd = platform::open_new(stored, 0600);
    if (fd < 0) throw core::OSError(std::string("cannot store the upload: ") + std::strerror(errno));
    std::size_t off = 0;
    // write may take fewer bytes than asked: if the first call takes 60 of 100, the next starts at
    // byte 60 and asks for 40. A call interrupted by a signal is simply repeated.
    while (off < data->size()) {
        const ssize_t n = ::write(fd, data->data() + off, data->size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // errno is saved at once because close and the removal can overwrite it. The partial
            // file is removed before the error is thrown.
            const int err = errno;
            ::close(fd);
            (void)platform::remove_file(stored);
            throw core::OSError(std::string("cannot store the upload: ") + std::strerror(err));
        }
        off += static_cast<std::size_t>(n);
    }
    // close can report a write error that was delayed until then, so a file that fails here is
    // removed and never queued.
    if (::close(fd) != 0) {
        (void)platform::remove_file(stored);
        throw core::OSError("cannot store the upload");
    }
    // The job is added only once the file is complete and closed, since a worker may read it from
    // then on. The name loses any folder part and serves as the job's name, not as the stored
    // file's.
    const auto job = app.add(stored, last_component(name), q("preset").value_or(app.preset()), true);
    json j = ok_reply();
    j["id"] = job->id;
    _json(j);
}

void Handler::pick_folder() {
    App& app = web();
    const json body = _json_body();
    const auto pit = body.find("purpose");
    const std::string purpose = pit != body.end() && pit->is_string() ? pit->get<std::string>() : std::string();
    const bool has_purpose = pit != body.end() && pit->is_string();
    std::string folder;
    {
        // The lock is held just while the dialog is open, so two requests cannot show dialogs
        // together, and the queuing below does not hold up the next dialog.
        std::lock_guard dialog(app.dialog_lock());
        // "input" picks the title and the starting folder here. Further down only "output" stores
        // the chosen folder as a setting; with any other purpose, or none, the images in it are
        // queued.
        if (has_purpose && purpose == "input")
            folder = app.dialogs().ask_directory("Pilih folder berisi PNG", app.settings().last_input);
        else
            folder = app.dialogs().ask_directory("Pilih folder untuk gambar yang ditarik ke velkinSVG",
                                                 platform::path_to_text(app.output()));
    }
    // An empty text means that no folder was chosen: the reply is not ok, its message is empty and
    // no setting changes.
    if (folder.empty()) {
        json j = json::object();
        j["ok"] = false;
        j["message"] = "";
        return _json(j);
    }
    if (has_purpose && purpose == "output") {
        app.set_output(platform::path_from_text(folder));
        app.save_settings();
        json j = ok_reply();
        j["output"] = folder;
        return _json(j);
    }
    std::vector<std::pair<std::string, fs::path>> images;  // lower-cased name, path
    // Subfolders are not entered, and a folder that is itself named "x.png" is skipped by the
    // regular-file test. The iterator throws when the folder cannot be read, at which point no job
    // has been added.
    for (const auto& entry : fs::directory_iterator(platform::path_from_text(folder))) {
        const std::string fname = platform::path_to_text(entry.path().filename());
        if (!accepted_suffix(suffix_of(fname))) continue;
        std::error_code ec;
        if (!fs::is_regular_file(entry.path(), ec)) continue;
        images.emplace_back(lower_ascii(fname), entry.path());
    }
    // Listing order is unspecified, so the jobs are ordered by lower-cased name: "a.png" comes
    // before "B.png". Digits compare as text, which puts "10.png" before "2.png".
    std::stable_sort(images.begin(), images.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::string preset = preset_from(body, app);
    const fs::path out = output_beside(platform::path_from_text(folder));
    // These jobs read the user's own files in place, hence false for uploaded, and write into
    // svg_output inside the chosen folder rather than into the saved output folder.
    for (const auto& [key, p] : images) app.add(p, platform::path_to_text(p.filename()), preset, false, out);
    // The folder is remembered even when it holds no images, so the next input dialog starts
    // there.
    app.set_last_input(folder);
    app.save_settings();
    json j = ok_reply();
    j["count"] = images.size();
    j["folder"] = platform::path_to_text(out);
    _json(j);
}

void Handler::pick_files() {
    App& app = web();
    std::vector<std::string> patterns;
    for (const auto ext : batch::IMAGE_EXTS) patterns.push_back("*" + std::string(ext));
    std::sort(patterns.begin(), patterns.end());
    std::optional<std::vector<std::string>> chosen;
    {
        std::lock_guard dialog(app.dialog_lock());
        chosen = app.dialogs().ask_open_files("Pilih gambar", app.settings().last_input, patterns);
    }
    // No value and an empty list are different answers: the first tells the page to fall back, the
    // second goes on and ends as ok with a count of 0.
    if (!chosen) {
        json j = json::object();
        j["ok"] = false;
        j["fallback"] = true;
        return _json(j);
    }
    std::vector<fs::path> images;
    for (const auto& c : *chosen) {
        std::error_code ec;
        // The patterns are only handed to the dialog, so each chosen path is tested again here,
        // and unsuitable ones are dropped without a message.
        if (accepted_suffix(suffix_of(c)) && fs::is_regular_file(platform::path_from_text(c), ec)) images.emplace_back(platform::path_from_text(c));
    }
    const json body = _json_body();
    const std::string preset = preset_from(body, app);
    // Each result goes beside its own source, so files chosen from two folders fill two svg_output
    // folders. The remembered folder and the one in the reply are those of the first image.
    for (const auto& p : images) app.add(p, platform::path_to_text(p.filename()), preset, false, output_beside(p.parent_path()));
    if (!images.empty()) {
        app.set_last_input(platform::path_to_text(images.front().parent_path()));
        app.save_settings();
    }
    json j = ok_reply();
    j["count"] = images.size();
    j["folder"] = images.empty() ? std::string() : platform::path_to_text(output_beside(images.front().parent_path()));
    _json(j);
}

void Handler::recolor_route(const std::string& jid) {
    App& app = web();
    const auto job = app.job(jid);
    if (!job || job->status != "done") return _error(404, NOT_DONE);
    const json body = _json_body();
    const std::string dst = job->dst.value_or("");
    std::int64_t written = 0;
    std::vector<writers::ColourCount> cols;
    try {
        // The application keeps only a weak pointer to this mutex, so guard must live longer than
        // the lock taken on it; being declared first, it is destroyed last. The lock spans the
        // rewriting and the recount, so cols describes this request's result and not that of
        // another recolouring through this route.
        const auto guard = app.result_lock(dst);
        std::lock_guard one(*guard);
        // "similar" takes precedence over "map". With neither set, an empty mapping is passed on.
        if (is_set(body, "similar")) {
            written = writers::recolor(platform::path_from_text(dst), writers::similar_map(platform::path_from_text(dst)));
        } else {
            const json mapping = is_set(body, "map") ? body["map"] : json::object();
            written = writers::recolor(platform::path_from_text(dst), mapping);
        }
        cols = writers::colours(platform::path_from_text(dst));
    } catch (const core::OSError& e) {
        // Failures of the file or the mapping go back as a normal JSON reply with ok false and the
        // reason, so the page can show the text.
        json j = json::object();
        j["ok"] = false;
        j["message"] = std::string("Warna tidak bisa diganti: ") + e.what();
        return _json(j);
    } catch (const core::ValueError& e) {
        json j = json::object();
        j["ok"] = false;
        j["message"] = std::string("Warna tidak bisa diganti: ") + e.what();
        return _json(j);
    } catch (const core::TypeError& e) {
        json j = json::object();
        j["ok"] = false;
        j["message"] = std::string("Warna tidak bisa diganti: ") + e.what();
        return _json(j);
    }
    const auto count = static_cast<long long>(cols.size());
    // The job above is a copy, so the new colour count has to go through update_job. If the job
    // was forgotten meanwhile, nothing is updated and the reply still reports the recoloured file.
    app.update_job(jid, [count](WebJob& j) { j.colors = count; });
    json j = ok_reply();
    j["written"] = written;
    j["colors"] = colour_list(cols);
    _json(j);
}

void Handler::job_action(const std::string& action, const std::string& jid) {
    App& app = web();
    const auto job = app.job(jid);
    if (!job) return _error(404, NOT_THERE);
    if (action == "reveal") {
        // A job without a result path has nothing to show, and the request is still answered with
        // ok.
        if (job->dst) {
            // A result that is not (or no longer) a file: show the nearest
            // folder that exists and make nothing.
            fs::path target = platform::path_from_text(*job->dst);
            std::error_code ec;
            if (!fs::is_regular_file(target, ec)) {
                target = target.parent_path();
                // If only /a is left of /a/b/c.svg, target goes from /a/b to /a and stops there. A
                // root is its own parent, which the break catches; a relative path can run out to
                // empty, and then nothing is shown.
                while (!target.empty() && !fs::is_directory(target, ec)) {
                    const fs::path up = target.parent_path();
                    if (up == target) break;
                    target = up;
                }
            }
            if (!target.empty()) app.reveal(target);
        }
    } else if (action == "cancel") {
        // The return values of cancel, forget and retry are not used: ok says that the request was
        // handled, and the outcome is found in the job table.
        app.cancel(jid);
    } else if (action == "forget") {
        app.forget(jid);
    } else if (action == "retry") {
        app.retry(jid);
    }
    _json(ok_reply());
}

}  // namespace velkin::web
