// The state of the web application: the job table in arrival order, the
// conversion queue on a pool of worker processes, the settings new jobs take,
// the activity clock that decides the idle exit, and the clean-up at the end.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "batch/asyncpool.h"
#include "desktop/dialogs.h"
#include "desktop/localserver.h"
#include "web/frame.h"

namespace velkin::web {

// One job of the table.
struct WebJob {
    std::string id;
    std::string name;
    std::string src;
    bool uploaded = false;
    std::optional<std::string> out;
    std::string preset;
    std::string status = "queued";  // queued, running, done, failed, cancelled
    std::vector<std::string> formats;
    bool split = false;
    bool abut = false;
    bool remove_bg = false;
    long long icons = 0;
    std::string chosen;
    std::vector<std::string> tips;
    std::optional<double> started;
    std::optional<double> seconds;
    std::optional<std::string> dst;
    long long paths = 0;
    long long anchors = 0;
    long long colors = 0;
    std::string message;
};

// What the application uses of the desktop; tests give stand-ins.
struct AppEnv {
    WebPaths paths;
    desktop::Dialogs* dialogs = nullptr;                             // the native dialogs when null
    std::function<void(const std::filesystem::path&)> reveal;         // desktop::reveal when empty
    std::filesystem::path worker_program;                            // this executable when empty
};

// The message shown for a failure text.
std::string _friendly(const std::string& message);
// A text rounded to the nearest tenth of its exact binary value ("12.3").
double round_tenth(double x);
// Seconds since the epoch, with fractions.
double wall_time();

class App : public desktop::Application, public std::enable_shared_from_this<App> {
public:
    // workers 0 or less than 1 after the default: see the constructor.
    static std::shared_ptr<App> create(AppEnv env, std::optional<int> workers = std::nullopt,
                                       double idle_exit = desktop::IDLE_EXIT);
    ~App() override;

    // desktop::Application
    std::string token() const override { return token_; }
    bool should_exit() override { return should_exit_at(wall_time()); }
    // The exit rule at a given wall-clock time.
    bool should_exit_at(double now);
    void close() override;

    // The settings (each read and replaced whole).
    WebSettings settings() const;
    std::filesystem::path output() const;
    std::string preset() const;
    void set_output(const std::filesystem::path& p);
    void set_last_input(const std::string& p);
    void set_preset(const std::string& p);
    void set_formats(std::vector<std::string> formats, bool split, bool abut, bool remove_bg);
    void save_settings();

    nlohmann::ordered_json state() const;
    std::filesystem::path _dst_for(const std::string& name, const std::filesystem::path& out,
                                   const std::vector<std::string>& formats = {});
    std::shared_ptr<WebJob> add(const std::filesystem::path& src, const std::string& name, const std::string& preset,
                                bool uploaded, const std::optional<std::filesystem::path>& out = std::nullopt);
    void _pump();
    void _finished(const std::string& jid, const batch::Conversion& fut);
    bool cancel(const std::string& jid);
    bool forget(const std::string& jid, bool keep_source = false);
    std::shared_ptr<WebJob> retry(const std::string& jid);
    nlohmann::ordered_json snapshot() const;
    bool busy() const;
    void seen();
    void say_bye() { bye_at_ = wall_time(); }

    // A copy of one job's record, taken under the job lock.
    std::optional<WebJob> job(const std::string& jid) const;
    // Changes one job's record under the job lock; false when it has left the table.
    bool update_job(const std::string& jid, const std::function<void(WebJob&)>& change);

    // After close: waits until the conversions still running have ended and
    // every worker process is gone.
    void finish();

    int workers() const { return workers_; }
    const AppEnv& env() const { return env_; }
    desktop::Dialogs& dialogs() const;
    void reveal(const std::filesystem::path& p) const;
    std::mutex& dialog_lock() { return dialog_lock_; }
    // One recolouring at a time per result file.
    std::shared_ptr<std::mutex> result_lock(const std::string& dst);

    double last_seen() const { return last_seen_; }
    double bye_at() const { return bye_at_; }
    double idle_exit() const { return idle_exit_; }
    int running() const;
    std::vector<std::string> reserved() const;

private:
    App(AppEnv env, std::optional<int> workers, double idle_exit);
    // Ends a job that could not be started: failed with `message`, its name and place freed.
    void fail_start(WebJob& job, const std::string& message, bool counted);

    AppEnv env_;
    std::string token_;
    mutable std::recursive_mutex lock_;
    std::map<std::string, std::shared_ptr<WebJob>> jobs_;
    std::vector<std::string> order_;
    std::set<std::string> reserved_;
    int running_ = 0;
    std::shared_ptr<batch::AsyncPool> pool_;
    bool closed_ = false;

    mutable std::mutex settings_mu_;
    WebSettings settings_;
    std::mutex save_mu_;

    int workers_ = 1;
    double idle_exit_ = desktop::IDLE_EXIT;
    std::atomic<double> last_seen_{0.0};
    std::atomic<double> bye_at_{0.0};
    std::mutex dialog_lock_;

    std::mutex result_locks_mu_;
    std::map<std::string, std::weak_ptr<std::mutex>> result_locks_;
};

}  // namespace velkin::web
