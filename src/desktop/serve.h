// The run of the local server for one application: one server per user (a
// second start hands over to the running one), the instance file that
// records it, the idle watch, the browser, and the clean-up at the stop.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "desktop/localserver.h"

namespace velkin::desktop {

// The record of the serving process in the instance file.
struct InstanceInfo {
    int port = 0;
    std::string token;
    long long pid = 0;
};

// {"port": 8123, "token": "...", "pid": 4242}: one line, no line end.
std::string instance_text(const InstanceInfo& info);

// The page beside the instance file that sends a browser on to the server's
// address, so that the token never appears on a command line
// ("webapp.json" -> "webapp.html").
std::filesystem::path redirect_page(const std::filesystem::path& instance_file);

struct ServeOptions {
    bool open_browser = true;
    int port = 0;  // 0: the system chooses
    // Opens the default browser on a local page; the desktop's browser when empty.
    std::function<bool(const std::string&)> open;
    // Where the address goes without a browser; standard output when null.
    std::ostream* out = nullptr;
    LocalServer::Limits limits;
    double watch_seconds = 5.0;  // how often the idle watch asks should_exit
    // When raised (a Ctrl+C), the server stops as if the application had asked to.
    const platform::Event* interrupt = nullptr;
};

// Runs the server of `app` until it is shut down; returns 0. When a live
// server is recorded in `instance_file`, hands over to it instead (opens the
// browser on it when asked) and returns 0 without binding or writing
// anything. A port that cannot be bound throws. `app` may be null only when a
// running server answers.
int serve(std::shared_ptr<Application> app, HandlerFactory factory, const std::filesystem::path& instance_file,
          const ServeOptions& options = {});

// The browser address ("http://127.0.0.1:P/?k=TOKEN") of the live server
// recorded in `instance_file`: its process lives and it answers the ping with
// the recorded token with status 200 within 1.5 seconds. Nothing otherwise.
std::optional<std::string> running_instance(const std::filesystem::path& instance_file);

// The instance file's record, when the file holds a usable one.
std::optional<InstanceInfo> read_instance(const std::filesystem::path& instance_file);

}  // namespace velkin::desktop
