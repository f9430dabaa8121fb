/*
 * Runs one local server from start to clean-up, or sends the browser to the one already running.
 * serve first checks the instance file, then binds, records port, token and process id, and starts
 * a watch thread that can shut the server down while the calling thread serves requests. The
 * record and the redirect page are written only after binding, because both need the real port. At
 * the stop the watch is joined before the server and the application are closed, and the two files
 * are removed only if they still name this process.
 */
#include "desktop/serve.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <iostream>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/format.h"
#include "desktop/httpclient.h"
#include "desktop/jsontext.h"
#include "desktop/launch.h"
#include "desktop/macstart.h"
#include "desktop/statefile.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace velkin::desktop {

namespace {

bool process_alive(long long pid) {
    // The upper bound keeps the cast from wrapping: 4294967297 would become process 1.
    if (pid <= 0 || pid > INT32_MAX) return false;  // never signal a group or every process
    return platform::process_exists(static_cast<pid_t>(pid));
}

// The page moves on by script, by refresh or by a plain link, whichever the browser allows.
// location.replace also keeps this page out of the tab's history.
std::string redirect_html(const std::string& url) {
    // The address holds only URL-safe characters (digits, the token's
    // Base64 alphabet), so it goes into the attribute and the script as is.
    return "<!doctype html>\n<html lang=\"id\"><head><meta charset=\"utf-8\">"
           "<meta name=\"referrer\" content=\"no-referrer\">"
           "<meta http-equiv=\"refresh\" content=\"0; url=" + url + "\">"
           "<title>velkinSVG</title></head><body>"
           "<script>location.replace(\"" + url + "\");</script>"
           "<p><a href=\"" + url + "\">velkinSVG</a></p></body></html>\n";
}

}  // namespace

std::string instance_text(const InstanceInfo& info) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["port"] = info.port;
    j["token"] = info.token;
    j["pid"] = info.pid;
    return json_line(j);
}

std::filesystem::path redirect_page(const std::filesystem::path& instance_file) {
    std::filesystem::path p = instance_file;
    p.replace_extension(".html");
    return p;
}

std::optional<InstanceInfo> read_instance(const std::filesystem::path& instance_file) {
    const auto text = read_bytes(instance_file);
    if (!text) return std::nullopt;
    const auto j = parse_json(*text);
    if (!j || !j->is_object()) return std::nullopt;
    InstanceInfo info;
    const auto port = j->find("port");
    const auto token = j->find("token");
    if (port == j->end() || token == j->end() || !token->is_string()) return std::nullopt;
    // Ports 0 and 65536 are both refused, so the narrowing to int below cannot lose anything. A
    // missing or unusable pid does not reject the record; it stays 0, which running_instance
    // treats as a dead process.
    const auto p = json_whole_number(*port);
    if (!p || *p <= 0 || *p > 65535) return std::nullopt;
    info.port = static_cast<int>(*p);
    info.token = token->get<std::string>();
    const auto pid = j->find("pid");
    if (pid != j->end())
        if (const auto v = json_whole_number(*pid)) info.pid = *v;
    return info;
}

std::optional<std::string> running_instance(const std::filesystem::path& instance_file) {
    const auto info = read_instance(instance_file);
    if (!info) return std::nullopt;
    // A record whose process is gone is stale, whatever answers on its port now.
    if (!process_alive(info->pid)) return std::nullopt;
    const std::string base = "http://127.0.0.1:" + std::to_string(info->port);
    // A living pid is not enough, because systems reuse process ids; the ping with the recorded
    // token shows that the server itself still answers.
    const auto status = http_status(info->port, "GET", "/api/ping", {{"X-Velkin-Token", info->token}}, "", 1.5);
    if (!status || *status != 200) return std::nullopt;
    return base + "/?k=" + info->token;
}

int serve(std::shared_ptr<Application> app, HandlerFactory factory, const std::filesystem::path& instance_file,
          const ServeOptions& options) {
    // The opener is captured by value because the detached browser thread below may outlive both
    // this call and its options.
    const auto open = [opener = options.open](const std::string& target) {
        return opener ? opener(target) : open_in_browser(target);
    };

    // 1. Hand-over to a live server: its own page sends the browser on.
    if (running_instance(instance_file)) {
        // A missing page or a failed opening does not change the result: the live server stays in
        // charge and this start ends with 0.
        const auto page = redirect_page(instance_file);
        std::error_code ec;
        if (options.open_browser && std::filesystem::is_regular_file(page, ec)) (void)open(platform::path_to_text(page));
        return 0;
    }
    // 2. Whether another, detached process serves instead of this one.
    if (_detach_on_mac(options.open_browser)) return 0;
    // Up to here app is not touched, which is what lets a caller pass null when it expects a
    // hand-over.
    if (!app) throw core::RuntimeError("the running server has stopped; start the program again");

    // 3-5. Bind and make the address.
    auto server = LocalServer::create(app, std::move(factory), options.port, options.limits);
    // options.port may be 0, so the address has to use the port actually bound.
    const int port = server->port();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/?k=" + app->token();

    // 6. The instance file and the page beside it; a failure only costs the hand-over.
    bool page_written = false;
    // page_written becomes true only after both files are in place. If either write fails, the
    // server still runs, and step 8 prints the address instead of opening a page that may be
    // absent or old.
    try {
        make_private_dirs(instance_file.parent_path());
        write_file_atomic(instance_file, instance_text({port, app->token(), static_cast<long long>(platform::current_process_id())}));
        write_file_atomic(redirect_page(instance_file), redirect_html(url));
        page_written = true;
    } catch (const core::Error&) {
    }

    // 7. The idle watch.
    platform::Event stopped;
    const platform::Event* interrupt = options.interrupt;
    // The thread refers to the local stopped event and to the caller's interrupt, so it must be
    // joined before serve returns. server and app are copied into it.
    std::thread watch([&stopped, server, app, interrupt, seconds = options.watch_seconds] {
        using Clock = std::chrono::steady_clock;
        auto next = Clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
        for (;;) {
            // Once the deadline has passed the remainder is negative; it is raised to 0 below so
            // that the wait only polls.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
            std::vector<bool> ready;
            platform::wait_readable({stopped.wait_fd(), interrupt ? interrupt->wait_fd() : -1},
                                    static_cast<int>(std::max<long long>(left, 0)), ready);
            if (stopped.is_set()) return;
            if (interrupt && interrupt->is_set()) {
                server->shutdown();
                return;
            }
            if (Clock::now() < next) continue;
            // Counting from the old deadline instead of from now keeps the rhythm from drifting;
            // after a long delay, several checks may follow one another directly.
            next += std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
            bool exit_now = false;
            // An exception from should_exit counts as "not yet", since one leaving the thread
            // would terminate the program.
            try {
                exit_now = app->should_exit();
            } catch (...) {
            }
            if (exit_now) {
                server->shutdown();
                return;
            }
        }
    });

    // 8. The browser, a moment after binding; or the address on standard output.
    if (options.open_browser && page_written) {
        // Everything the thread needs is copied into it, because it is detached and nobody waits
        // for it. The pause gives the serving loop below time to start.
        std::thread([open, page = platform::path_to_text(redirect_page(instance_file))] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            try {
                (void)open(page);
            } catch (...) {
            }
        }).detach();
    } else {
        std::ostream& out = options.out ? *options.out : std::cout;
        out << url << '\n';
        out.flush();
    }

    // 9-10. Serve; clean up however the loop ends.
    std::exception_ptr failure;
    // A failure is kept rather than passed on at once: leaving now would destroy a joinable
    // thread, which terminates the program, and would skip the clean-up.
    try {
        server->serve_forever(0.5);
    } catch (...) {
        failure = std::current_exception();
    }
    // Must come before join, or the watch would go on until the application asked to exit or the
    // interrupt was raised.
    stopped.set();
    watch.join();
    server->server_close();
    try {
        app->close();
    } catch (...) {
        // The first failure wins; one from close is reported only when serving ended normally.
        if (!failure) failure = std::current_exception();
    }
    // Another server may have replaced the record meanwhile. Its pid then differs, and its files
    // are left alone.
    if (const auto info = read_instance(instance_file); info && info->pid == static_cast<long long>(platform::current_process_id())) {
        std::error_code ec;
        std::filesystem::remove(instance_file, ec);
        std::filesystem::remove(redirect_page(instance_file), ec);
    }
    if (failure) std::rethrow_exception(failure);
    return 0;
}

}  // namespace velkin::desktop
