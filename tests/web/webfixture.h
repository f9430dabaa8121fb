// A running web application for the tests: temporary folders, stand-in
// dialogs and file manager, real worker processes of the real executable, a
// real server on 127.0.0.1 and a small client that carries the token.
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../desktop/rawhttp.h"
#include "../support/portable.h"
#include "desktop/localserver.h"
#include "imageio/encode.h"
#include "raster/image.h"
#include "web/app.h"
#include "web/handler.h"

namespace velkin::web::testing {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using desktop::testing::Reply;

// Owns one folder for the lifetime of the object: the constructor makes a fresh one and the
// destructor deletes it with all its contents.
class TempDir {
public:
    TempDir() {
#ifdef _WIN32
        path_ = test_support::make_temp_folder("velkin-web");
#else
        // mkdtemp replaces the six X characters in place, so it needs a writable string, and path_
        // is taken only after the call has filled in the real name.
        std::string t = (fs::temp_directory_path() / "velkin-web-XXXXXX").string();
        if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
        path_ = t;
#endif
    }
    ~TempDir() {
        // The error_code overload reports a failed deletion without throwing, because an exception
        // leaving a destructor would end the test program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// `s` as a JSON string, quotes included.
inline std::string quoted(const std::string& s) { return json(s).dump(); }

// Reads to the end of the stream rather than asking for the size first, so it also works on /proc
// files. A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Creates missing parent folders first, since ofstream does not. An existing file is replaced.
inline void write_file(const fs::path& p, const std::string& bytes) {
    if (!p.parent_path().empty()) fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// A small flat picture: a coloured disc and a square on white.
inline std::string picture_png(int size = 64, std::uint8_t r = 200, std::uint8_t g = 30, std::uint8_t b = 40) {
    raster::Image<std::uint8_t> pic(size, size, 3);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            // Distances are taken from the pixel centre. At size 64 the disc is centred on (22.4,
            // 25.6) and the squared radius is 245.76, a radius of about 15.7 pixels.
            const double dx = x + 0.5 - size * 0.35, dy = y + 0.5 - size * 0.4;
            const bool in_disc = dx * dx + dy * dy <= size * size * 0.06;
            // At size 64 this covers columns 36 to 57 and rows 33 to 54. The disc is tested first
            // below, so it would win wherever both conditions hold.
            const bool in_square = x > size * 0.55 && x < size * 0.9 && y > size * 0.5 && y < size * 0.85;
            pic(y, x, 0) = in_disc ? r : in_square ? 20 : 255;
            pic(y, x, 1) = in_disc ? g : in_square ? 90 : 255;
            pic(y, x, 2) = in_disc ? b : in_square ? 200 : 255;
        }
    const auto bytes = imageio::encode_png(pic);
    return std::string(bytes.begin(), bytes.end());
}

// Dialogs that answer from queues; each call is recorded.
class FakeDialogs : public desktop::Dialogs {
public:
    struct Call {
        std::string kind, title, initial;
        std::vector<std::string> patterns;
    };
    // Guards the queues, the call list and both counters. hold is read outside it, so set that
    // before a dialog can open.
    std::mutex mu;
    std::deque<std::string> folders;
    // A queued nullopt is handed back as it is, which stays distinct from the empty list returned
    // when the queue has run out.
    std::deque<std::optional<std::vector<std::string>>> files;
    std::vector<Call> calls;
    // Dialogs open at this moment, and the highest number seen at once. A peak of 1 means that no
    // two calls overlapped.
    int open_now = 0, most_open = 0;
    std::chrono::milliseconds hold{0};

    std::string ask_directory(const std::string& title, const std::string& initial) override {
        // The answer is taken from the queue only after the wait in enter(), so overlapping calls
        // receive answers in the order they finish waiting.
        enter({"folder", title, initial, {}});
        std::lock_guard l(mu);
        --open_now;
        if (folders.empty()) return "";
        auto f = folders.front();
        folders.pop_front();
        return f;
    }
    std::optional<std::vector<std::string>> ask_open_files(const std::string& title, const std::string& initial,
                                                           const std::vector<std::string>& patterns) override {
        enter({"files", title, initial, patterns});
        std::lock_guard l(mu);
        --open_now;
        if (files.empty()) return std::vector<std::string>{};
        auto f = files.front();
        files.pop_front();
        return f;
    }

private:
    // Sleeps with the lock released, so a second dialog can enter and be counted meanwhile.
    // Sleeping under the lock would keep most_open from showing an overlap.
    void enter(Call c) {
        {
            std::lock_guard l(mu);
            calls.push_back(std::move(c));
            most_open = std::max(most_open, ++open_now);
        }
        std::this_thread::sleep_for(hold);
    }
};

// Runs an App and its server in the test process, with the serving loop on its own thread. Members
// are destroyed in reverse order, so app, declared later, lets go before the dialogs and the
// revealed list that its environment points to, and the folder goes last.
class WebTest : public ::testing::Test {
protected:
    TempDir tmp;
    FakeDialogs dialogs;
    std::mutex revealed_mu;
    std::vector<fs::path> revealed;
    std::shared_ptr<App> app;
    std::shared_ptr<desktop::LocalServer> server;
    std::thread loop;
    int port = 0;

    fs::path out_dir() const { return tmp.path() / "out"; }
    WebPaths paths() const {
        return WebPaths::from_app_dir(tmp.path() / "app", tmp.path() / "inbox", tmp.path() / "ui");
    }

    void SetUp() override {
        write_file(tmp.path() / "ui" / "index.html", "<!doctype html><title>t</title>");
        write_file(tmp.path() / "ui" / "favicon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
        start();
    }
    // Can be called again after stop() to restart on the same folders. Calling it while the loop
    // is running would assign over a joinable thread, which terminates the process.
    void start(int workers = 2) {
        AppEnv env;
        env.paths = paths();
        env.dialogs = &dialogs;
        // The lock lets this callback run on a different thread from the test; a test that reads
        // the list should take revealed_mu too.
        env.reveal = [this](const fs::path& p) {
            std::lock_guard l(revealed_mu);
            revealed.push_back(p);
        };
        env.worker_program = VELKIN_EXE;
        app = App::create(env, workers);
        app->set_output(out_dir());
        server = desktop::LocalServer::create(app, handler_factory());
        port = server->port();
        // The thread holds its own shared_ptr copy, so the server object outlives the loop even if
        // the member is reset.
        loop = std::thread([s = server] { s->serve_forever(0.5); });
    }
    void stop() {
        // A null server means already stopped, so a test may call stop() itself and TearDown then
        // does nothing.
        if (!server) return;
        // The order matters: shutdown ends serve_forever, without which join would wait forever,
        // and the server is closed only once its loop has ended. The app pointer is kept, so a
        // test can still look at it afterwards.
        server->shutdown();
        loop.join();
        server->server_close();
        app->close();
        app->finish();
        server.reset();
    }
    void TearDown() override { stop(); }

    // Ends in CRLF because it is joined directly to other raw header lines. The token is read on
    // each call, so it follows a restarted app.
    std::string auth() const { return "X-Velkin-Token: " + app->token() + "\r\n"; }
    Reply get(const std::string& target, bool with_token = true) {
        return desktop::testing::roundtrip(
            port, desktop::testing::request("GET", target, port, with_token ? auth() : ""));
    }
    Reply post(const std::string& target, const std::string& body = "", const std::string& extra = "",
               bool with_token = true) {
        // extra must consist of whole header lines, each ending in CRLF. The length counts bytes
        // and is sent as 0 for an empty body.
        const std::string headers = (with_token ? auth() : "") + extra + "Content-Length: " +
                                    std::to_string(body.size()) + "\r\n";
        return desktop::testing::roundtrip(port, desktop::testing::request("POST", target, port, headers, body));
    }
    json post_json(const std::string& target, const json& body = json::object()) {
        const Reply r = post(target, body.dump());
        // EXPECT is used because ASSERT needs a void function. After a wrong status the body is
        // still parsed, and a body that is not JSON throws.
        EXPECT_EQ(r.status, 200) << target << " " << r.body;
        return json::parse(r.body);
    }
    json get_json(const std::string& target) {
        const Reply r = get(target);
        EXPECT_EQ(r.status, 200) << target << " " << r.body;
        return json::parse(r.body);
    }
    // Both strings go into the target unchanged, so the caller must percent-encode them, and
    // extra_query has to begin with an ampersand.
    std::string upload(const std::string& name, const std::string& bytes, const std::string& extra_query = "") {
        const Reply r = post("/api/upload?name=" + name + extra_query, bytes);
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body)["id"].get<std::string>();
    }
    // Fetches the whole list on each call; an unknown id gives a JSON null.
    json job_of(const std::string& id) {
        const json all = get_json("/api/jobs");
        for (const auto& j : all["jobs"])
            if (j["id"] == id) return j;
        return nullptr;
    }
    // Waits until the job reaches a final status; returns its snapshot.
    json wait_final(const std::string& id, double seconds = 60) {
        // An unknown job returns null at once. On timeout the last snapshot comes back with its
        // unfinished status, so callers must check the status themselves.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(long(seconds * 1000));
        for (;;) {
            json j = job_of(id);
            if (j.is_null()) return j;
            const std::string st = j["status"];
            if (st == "done" || st == "failed" || st == "cancelled") return j;
            if (std::chrono::steady_clock::now() > until) return j;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
};

#ifdef _WIN32
// Processes started by this process from the worker program (Windows keeps
// another process's command line out of easy reach: its file stands for it).
inline std::vector<pid_t> worker_children() {
    std::vector<pid_t> out;
    const HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    // A failed snapshot looks the same to the caller as having no workers.
    if (snap == INVALID_HANDLE_VALUE) return out;
    const std::wstring program = fs::path(VELKIN_EXE).filename().wstring();
    PROCESSENTRY32W e{};
    // Process32FirstW fails unless the structure size is filled in beforehand.
    e.dwSize = sizeof e;
    for (BOOL more = ::Process32FirstW(snap, &e); more; more = ::Process32NextW(snap, &e))
        if (e.th32ParentProcessID == ::GetCurrentProcessId() && ::_wcsicmp(e.szExeFile, program.c_str()) == 0 &&
            platform::process_exists(static_cast<pid_t>(e.th32ProcessID)))
            out.push_back(static_cast<pid_t>(e.th32ProcessID));
    ::CloseHandle(snap);
    return out;
}

// A process that cannot be opened, for instance because it has already gone, is passed over
// silently.
inline void kill_process(pid_t pid) {
    if (HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))) {
        ::TerminateProcess(h, 137);
        ::CloseHandle(h);
    }
}
#else
// SIGKILL cannot be caught, so the worker gets no chance to tidy up or report.
inline void kill_process(pid_t pid) { ::kill(pid, SIGKILL); }

// Processes started by this process whose command line holds the worker marker.
inline std::vector<pid_t> worker_children() {
    std::vector<pid_t> out;
    const std::string me = std::to_string(::getpid());
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string n = e.path().filename().string();
        // Process folders have purely numeric names; the other entries of /proc are skipped.
        if (n.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream st(e.path() / "stat");
        std::string line;
        std::getline(st, line);
        // The program name stands in parentheses and may itself hold spaces or a closing
        // parenthesis, so the last one is searched for. In "42 (a) b) S 7" the rest begins at "S
        // 7". A process that vanished meanwhile leaves an empty line and is skipped.
        const std::size_t rp = line.rfind(')');
        if (rp == std::string::npos) continue;
        std::istringstream rest(line.substr(rp + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        // State Z is a process that has ended but has not been waited for, so a killed worker does
        // not count as running.
        if (ppid != me || state == "Z") continue;
        const std::string cmd = read_file(e.path() / "cmdline");
        if (cmd.find("--velkin-worker") != std::string::npos) out.push_back(std::stoi(n));
    }
    return out;
}
#endif

}  // namespace velkin::web::testing
