// The local HTTP server of the browser interface: bound to 127.0.0.1 only,
// every request on a thread of its own, with the reply forms, the host,
// origin and access-token checks and the body readers that every handler
// shares (BaseHandler), the access token, and the picture content types.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/httpserver.h"
#include "platform/event.h"

namespace velkin::desktop {

// Seconds without client activity after which the web application may stop.
inline constexpr double IDLE_EXIT = 600;
// Seconds after the page's goodbye after which it may stop.
inline constexpr double BYE_GRACE = 20;

// The largest request body a handler reads and drops before an error reply.
inline constexpr std::int64_t MAX_BODY = 62914560;  // 60 MiB

// Content-Security-Policy of the page.
inline constexpr const char* PAGE_POLICY =
    "default-src 'self'; img-src 'self' blob: data:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self' 'unsafe-inline'; connect-src 'self'; frame-ancestors 'none'";

// Content types of picture files by lower-case suffix, in table order.
extern const std::vector<std::pair<std::string, std::string>> IMAGE_TYPES;

// The content type of a file by its last suffix, without regard to case;
// "application/octet-stream" when it has none or an unknown one (".png" alone
// is a name without a suffix).
std::string image_type(const std::filesystem::path& path);

// A fresh access token: 24 bytes of the system's secure random source in
// URL-safe Base64 without padding (32 characters).
std::string new_token();

// A random version 4 identifier as 32 lower-case hexadecimal digits.
std::string uuid4_hex();

// Equality in time that does not depend on where the texts differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// Query parameters: each name with the list of its non-empty values in order
// ('+' is a blank, %XX escapes decoded, invalid UTF-8 replaced by U+FFFD).
using Query = std::map<std::string, std::vector<std::string>>;
Query parse_query(std::string_view query);
// Percent-decoding as for a path ('+' stays), invalid UTF-8 replaced.
std::string unquote(std::string_view text);

// What the server serves; the application object of the web interface.
class Application {
public:
    virtual ~Application() = default;
    // The access token the token check compares with; fixed for the server's life.
    virtual std::string token() const = 0;
    // Asked by the idle watch every 5 seconds (on its own thread).
    virtual bool should_exit() { return false; }
    // Called once after the server has been closed.
    virtual void close() {}
};

class LocalServer;

// The base of every request handler: one object per request, on the
// request's own thread. A subclass provides do_GET (also run for HEAD) and
// do_POST, routes, calls the checks in its routes' order and answers through
// exactly one reply form.
class BaseHandler {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    virtual ~BaseHandler() = default;

    virtual void do_GET();   // 501 unless a subclass serves GET
    virtual void do_POST();  // 501 unless a subclass serves POST
    void do_HEAD();          // the GET reply without its body
    virtual std::int64_t max_body() const { return MAX_BODY; }
    virtual std::string server_version() const { return "velkin"; }
    void log_message(std::string_view) {}  // no request log

    // Reply forms.
    void _send(int code, std::string_view body, std::string_view ctype, const Headers* extra = nullptr);
    void _json(const nlohmann::ordered_json& data, int code = 200);
    void _error(int code, const std::string& message);
    void _page(const std::filesystem::path& path);

    // Checks.
    bool _host_ok() const;
    bool _origin_ok() const;
    bool _token_ok(const Query& query) const;

    // Body readers. _body: nothing when Content-Length is not an integer, is
    // negative or exceeds `limit` (then nothing is read); otherwise exactly
    // that many bytes, fewer when the client closes early.
    std::optional<std::string> _body(std::int64_t limit);
    // The members of a JSON object body of at most 64 KiB; an empty object
    // for anything else.
    nlohmann::ordered_json _json_body();

    const Request& request() const { return *request_; }
    const std::string& command() const { return request_->method; }
    const std::string& path() const { return request_->target; }
    std::optional<std::string> header(std::string_view name) const { return request_->header(name); }
    Application& app() const { return *app_; }
    const std::shared_ptr<Application>& app_ptr() const { return app_; }
    // The server of this request, e.g. for a route that stops it.
    const std::shared_ptr<LocalServer>& server() const { return server_; }
    int server_port() const { return port_; }
    bool reply_started() const { return started_; }
    bool body_was_read() const { return read_; }

private:
    friend class LocalServer;
    void bind_request(std::shared_ptr<LocalServer> server, Connection* conn, const Request* req);
    std::shared_ptr<Application> app_;
    std::shared_ptr<LocalServer> server_;
    int port_ = 0;
    Connection* conn_ = nullptr;
    const Request* request_ = nullptr;
    bool read_ = false;     // the body has been read
    bool started_ = false;  // a reply has begun
};

using HandlerFactory = std::function<std::unique_ptr<BaseHandler>()>;

struct ServerLimits {
    std::chrono::milliseconds idle{30000};  // a request gives up after this long without a byte
    int max_connections = 64;               // more at once are closed at once
};

// A threading HTTP server on 127.0.0.1. Connection threads are detached; each
// holds the server (and so the application) alive until its request is over,
// so the serving thread may close the server while requests still run.
class LocalServer : public std::enable_shared_from_this<LocalServer> {
public:
    using Limits = ServerLimits;

    // Binds and listens; throws OSError when the port cannot be bound.
    static std::shared_ptr<LocalServer> create(std::shared_ptr<Application> app, HandlerFactory factory,
                                               int port = 0, Limits limits = {});
    ~LocalServer();
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    int port() const { return port_; }
    const std::shared_ptr<Application>& app() const { return app_; }

    // Serves until shutdown() is called, looking for the request at least
    // every `poll_seconds`.
    void serve_forever(double poll_seconds = 0.5);
    // Asks the serving loop to stop and waits until it has; when it is not
    // serving, the next loop ends at once. Never call it from the serving thread.
    void shutdown();
    // Releases the listening socket.
    void server_close();

    // Connections being handled now.
    int active_connections() const { return active_.load(); }

private:
    LocalServer(std::shared_ptr<Application> app, HandlerFactory factory, Limits limits);
    void run_connection(int fd);
    std::shared_ptr<Application> app_;
    HandlerFactory factory_;
    Limits limits_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<int> active_{0};
    platform::Event stop_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool serving_ = false;
};

// Binds a server for `app` with handlers made by `factory`; port 0 lets the
// system choose.
std::shared_ptr<LocalServer> make_server(std::shared_ptr<Application> app, HandlerFactory factory, int port = 0);

template <class Handler>
std::shared_ptr<LocalServer> make_server(std::shared_ptr<Application> app, int port = 0) {
    return make_server(std::move(app), [] { return std::make_unique<Handler>(); }, port);
}

namespace detail {
// Content-Length read as the body readers read it: surrounding white space
// and a sign allowed; nothing when it is not an integer; values beyond int64
// saturate.
std::optional<std::int64_t> parse_content_length(std::string_view text);
}  // namespace detail

}  // namespace velkin::desktop
