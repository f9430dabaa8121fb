/*
 * Runs a small HTTP server on the loopback interface and gives request handlers their shared
 * checks, body readers and replies. LocalServer::create binds the socket, then serve_forever
 * accepts connections and starts a detached thread for each, where run_connection reads the head,
 * has the factory make a handler, binds it to the request and dispatches on the method. Replies of
 * handlers go out through _send, which the JSON, error and page forms build on. The stop event,
 * the serving flag and the condition variable tie shutdown to the serving loop, while an atomic
 * count limits simultaneous connections. The remaining functions decode queries, make identifiers
 * and compare tokens.
 */
#include "desktop/localserver.h"


#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/fileio.h"
#include "platform/socket.h"
#include "core/errors.h"
#include "desktop/jsontext.h"

namespace velkin::desktop {

// image_type compares a lower-cased suffix with these keys, so each key must be lower case and
// include its dot.
const std::vector<std::pair<std::string, std::string>> IMAGE_TYPES = {
    {".png", "image/png"},   {".jpg", "image/jpeg"},    {".jpeg", "image/jpeg"},
    {".webp", "image/webp"}, {".gif", "image/gif"},     {".bmp", "image/bmp"},
    {".svg", "image/svg+xml"}, {".tif", "image/tiff"}, {".tiff", "image/tiff"},
};

namespace {

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Reads errno while building the message, so call it straight after the failing call, before
// anything else can change errno.
[[noreturn]] void throw_errno(const std::string& what) {
    throw core::OSError(what + ": " + platform::errno_text(errno));
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Replaces every byte that is not part of valid UTF-8 by U+FFFD.
std::string valid_utf8(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte fixes the sequence length. 0xC0 and 0xC1 could only start overlong forms
        // and bytes above 0xF4 would exceed U+10FFFF, so they get 0, as does a stray continuation
        // byte.
        std::size_t n = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                                             : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        bool ok = n > 0 && i + n <= s.size();
        for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (ok && n == 3) {
            const auto c1 = static_cast<unsigned char>(s[i + 1]);
            // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one from
            // 0xA0 up would encode a surrogate.
            ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
        }
        if (ok && n == 4) {
            const auto c1 = static_cast<unsigned char>(s[i + 1]);
            // The same for four bytes: 0xF0 needs at least 0x90 to avoid an overlong form, and
            // 0xF4 must stay below 0x90 to remain within U+10FFFF.
            ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
        }
        if (ok) {
            out.append(s, i, n);
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so the bytes after a broken lead are examined afresh: E2
            // 82 41 gives two replacement marks and then "A".
            ++i;
        }
    }
    return out;
}

// Undoes %XX escapes first and checks UTF-8 over the whole result, because one character may span
// several escapes ("%C3%A9"). A malformed or cut-off escape such as "%zz" or a final "%4" stays as
// written. An escaped "%2B" remains a plus even when plus_is_blank is set, since decoded bytes
// bypass that replacement.
std::string percent_decode(std::string_view text, bool plus_is_blank) {
    std::string raw;
    raw.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            const int h = hex_value(text[i + 1]), l = hex_value(text[i + 2]);
            if (h >= 0 && l >= 0) {
                raw += static_cast<char>(h * 16 + l);
                i += 2;
                continue;
            }
        }
        raw += (plus_is_blank && c == '+') ? ' ' : c;
    }
    return valid_utf8(raw);
}

}  // namespace

std::string image_type(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const std::size_t dot = name.rfind('.');
    // A name without a dot, with only a leading dot, or ending in a dot has no usable suffix.
    // "photo.JPG" goes on as ".jpg".
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "application/octet-stream";
    const std::string suffix = lower(name.substr(dot));
    for (const auto& [s, type] : IMAGE_TYPES)
        if (s == suffix) return type;
    return "application/octet-stream";
}

namespace {

// Bytes of the system's secure random source.
void random_bytes(unsigned char* out, std::size_t size) {
    platform::secure_random(out, size);
}

}  // namespace

std::string uuid4_hex() {
    unsigned char b[16];
    random_bytes(b, sizeof b);
    // The high four bits become the version, 4: 0xAB turns into 0x4B, so the 13th digit is "4".
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    // The top two bits become the variant, binary 10: 0xFF turns into 0xBF, so the 17th digit is
    // one of 8, 9, a or b.
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : b) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

std::string new_token() {
    unsigned char bytes[24];
    random_bytes(bytes, sizeof bytes);
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    for (std::size_t i = 0; i < sizeof bytes; i += 3) {  // 24 bytes: whole groups, no padding
        // Three bytes form one 24-bit number that is cut into four 6-bit indexes, so 24 bytes give
        // 32 characters. The buffer size must stay a multiple of 3, or the last group would read
        // past its end.
        const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    // Runs over the presented text whatever its length; a length difference
    // counts as a difference.
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    const std::size_t n = a.size();
    for (std::size_t i = 0; i < n; ++i) {
        // The index wraps round so that a longer `a` never reads beyond `b`. Differences are only
        // ever OR-ed in, so a length mismatch recorded at the start cannot be cancelled by
        // matching bytes.
        const unsigned char y = b.empty() ? 0 : static_cast<unsigned char>(b[i % b.size()]);
        diff |= static_cast<unsigned char>(a[i]) ^ y;
    }
    return diff == 0;
}

// Splits at '&' and '=' before decoding, so an escaped "%26" inside a value does not separate
// fields. "a=1&b=&a=2+3" yields a with "1" and "2 3", and no entry for b. For empty text the loop
// runs once and skips the empty field.
Query parse_query(std::string_view query) {
    Query out;
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t amp = query.find('&', start);
        if (amp == std::string_view::npos) amp = query.size();
        const std::string_view field = query.substr(start, amp - start);
        start = amp + 1;
        const std::size_t eq = field.find('=');
        if (field.empty() || eq == std::string_view::npos) continue;
        std::string value = percent_decode(field.substr(eq + 1), true);
        if (value.empty()) continue;
        out[percent_decode(field.substr(0, eq), true)].push_back(std::move(value));
    }
    return out;
}

std::string unquote(std::string_view text) { return percent_decode(text, false); }

namespace detail {

std::optional<std::int64_t> parse_content_length(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t v = 0;
    bool saturated = false;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        if (!saturated) {
            // Tests for overflow before multiplying. With v at 922337203685477580 a further 7
            // still fits and gives INT64_MAX, while an 8 saturates. The loop then keeps checking
            // digits, so trailing junk still makes the whole text invalid.
            if (v > (INT64_MAX - (c - '0')) / 10) saturated = true;
            else v = v * 10 + (c - '0');
        }
    }
    if (saturated) return negative ? INT64_MIN : INT64_MAX;
    return negative ? -v : v;
}

}  // namespace detail

// ---- BaseHandler ----

void BaseHandler::bind_request(std::shared_ptr<LocalServer> server, Connection* conn, const Request* req) {
    // The application and port are copied out first because `server` is moved from afterwards.
    // `conn` and `req` are kept as plain pointers and must outlive the handler; run_connection
    // holds both as locals.
    app_ = server->app();
    port_ = server->port();
    server_ = std::move(server);
    conn_ = conn;
    request_ = req;
}

void BaseHandler::do_GET() {
    _send(501, "Unsupported method\n", "text/plain; charset=utf-8");
}

void BaseHandler::do_POST() {
    _send(501, "Unsupported method\n", "text/plain; charset=utf-8");
}

void BaseHandler::do_HEAD() { do_GET(); }

// Writes the status line, fixed headers, extra headers and body. For HEAD the body is left out,
// but Content-Length still gives its size. Extra names and values are written as they come, so
// they must not contain line breaks.
void BaseHandler::_send(int code, std::string_view body, std::string_view ctype, const Headers* extra) {
    std::string head = reply_start(code, server_version());
    const auto add = [&](std::string_view name, std::string_view value) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    };
    add("Content-Type", ctype);
    add("Content-Length", std::to_string(body.size()));
    add("Cache-Control", "no-store");
    add("X-Content-Type-Options", "nosniff");
    add("Referrer-Policy", "no-referrer");
    if (extra)
        for (const auto& [k, v] : *extra) add(k, v);
    head += "\r\n";
    // Set before the first write, so a reply that fails halfway still counts as started.
    started_ = true;
    if (command() != "HEAD") {
        // A body of up to 64 KiB is joined to the head for a single write; a larger one is written
        // separately to spare the copy.
        if (body.size() <= 65536) {
            head.append(body);
            conn_->write_all(head);
        } else {
            conn_->write_all(head);
            conn_->write_all(body);
        }
    } else {
        conn_->write_all(head);
    }
}

void BaseHandler::_json(const nlohmann::ordered_json& data, int code) {
    _send(code, json_line(data), "application/json; charset=utf-8");
}

void BaseHandler::_error(int code, const std::string& message) {
    // Takes a POST body that no reader has consumed off the connection before replying, since
    // closing a socket with unread input can reset it and lose the reply. A body over max_body()
    // is left unread.
    if (command() == "POST" && !read_) (void)_body(max_body());
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["ok"] = false;
    j["message"] = message;
    _json(j, code);
}

// Loads the whole file before sending, so a missing or unreadable file throws while no reply has
// begun and the caller can still answer with an error.
void BaseHandler::_page(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw core::FileNotFoundError("No such file or directory: '" + path.string() + "'");
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) throw core::OSError("cannot read " + path.string());
    const Headers extra = {{"Content-Security-Policy", PAGE_POLICY}};
    _send(200, ss.str(), "text/html; charset=utf-8", &extra);
}

// Accepts exactly the two loopback names with this server's port. A missing Host header, or one
// without the port, fails.
bool BaseHandler::_host_ok() const {
    const std::string host = lower(header("Host").value_or(""));
    const std::string p = std::to_string(port_);
    return host == "127.0.0.1:" + p || host == "localhost:" + p;
}

bool BaseHandler::_origin_ok() const {
    const std::string origin = header("Origin").value_or("");
    // A request without an Origin header passes; a present one must match exactly, so the literal
    // "null" is refused.
    if (origin.empty()) return true;
    const std::string p = std::to_string(port_);
    return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
}

// The header takes precedence, and the first "k" query value counts only when the header is absent
// or empty. With neither, the check fails before any comparison.
bool BaseHandler::_token_ok(const Query& query) const {
    std::string presented = header("X-Velkin-Token").value_or("");
    if (presented.empty()) {
        const auto it = query.find("k");
        if (it != query.end() && !it->second.empty()) presented = it->second.front();
    }
    if (presented.empty()) return false;
    return constant_time_equal(presented, app_->token());
}

std::optional<std::string> BaseHandler::_body(std::int64_t limit) {
    const std::string declared = header("Content-Length").value_or("");
    std::int64_t n = 0;
    if (!declared.empty()) {
        const auto v = detail::parse_content_length(declared);
        if (!v) return std::nullopt;
        n = *v;
    }
    // read_ stays false on refusal, so a later _error can still drain the body under its larger
    // limit. For example, a 100000-byte POST refused by _json_body is read and dropped there.
    if (n < 0 || n > limit) return std::nullopt;
    read_ = true;
    return conn_->read_body(static_cast<std::size_t>(n));
}

nlohmann::ordered_json BaseHandler::_json_body() {
    const auto raw = _body(65536);
    if (!raw || raw->empty()) return nlohmann::ordered_json::object();
    auto v = parse_json(*raw);
    if (!v || !v->is_object()) return nlohmann::ordered_json::object();
    return std::move(*v);
}

// ---- LocalServer ----

LocalServer::LocalServer(std::shared_ptr<Application> app, HandlerFactory factory, Limits limits)
    : app_(std::move(app)), factory_(std::move(factory)), limits_(limits) {}

std::shared_ptr<LocalServer> LocalServer::create(std::shared_ptr<Application> app, HandlerFactory factory, int port,
                                                 Limits limits) {
    if (port < 0 || port > 65535) throw core::OverflowError("bind(): port must be 0-65535.");
    // The constructor is private, so std::make_shared could not call it. If listening fails below,
    // listen_fd_ is still -1 and the destructor closes nothing.
    std::shared_ptr<LocalServer> s(new LocalServer(std::move(app), std::move(factory), limits));
    int bound = 0;
    const char* failed = "";
    const int fd = platform::listen_loopback(port, 128, bound, failed);
    if (fd < 0) throw_errno(failed);
    s->listen_fd_ = fd;
    // The port actually bound is stored, which differs from the argument when that was 0; the Host
    // and Origin checks depend on it.
    s->port_ = bound;
    return s;
}

LocalServer::~LocalServer() {
    if (listen_fd_ >= 0) platform::close_socket(listen_fd_);
}

// Accepts connections until stop_ is set or the listening socket is closed. Both ways out, normal
// and by exception, reset serving_ and stop_ under the mutex and notify; otherwise shutdown()
// would wait forever.
void LocalServer::serve_forever(double poll_seconds) {
    {
        std::lock_guard lock(mu_);
        serving_ = true;
    }
    const int wait_ms = std::isfinite(poll_seconds) && poll_seconds > 0 ? static_cast<int>(poll_seconds * 1000) : 500;
    try {
        while (!stop_.is_set() && listen_fd_ >= 0) {
            const int r = platform::wait_connection(listen_fd_, stop_, wait_ms);
            if (r < 0) {
                if (errno == EINTR) continue;
                throw_errno("poll");
            }
            // Checked ahead of the accept, so a connection that arrives together with the stop
            // request is not taken.
            if (stop_.is_set()) break;
            if (r == 0) continue;
            const int fd = platform::accept_connection(listen_fd_);
            if (fd < 0) continue;  // the client gave up, or descriptors ran out for now
            if (active_.load() >= limits_.max_connections) {
                platform::close_socket(fd);
                continue;
            }
            // Counted before the thread starts, so the next accept already sees it. The thread's
            // Release gives the place back, or the handler below does when no thread could be
            // created.
            ++active_;
            try {
                std::thread([self = shared_from_this(), fd] { self->run_connection(fd); }).detach();
            } catch (...) {
                --active_;
                platform::close_socket(fd);
            }
        }
    } catch (...) {
        std::lock_guard lock(mu_);
        serving_ = false;
        stop_.clear();
        cv_.notify_all();
        throw;
    }
    std::lock_guard lock(mu_);
    serving_ = false;
    stop_.clear();
    cv_.notify_all();
}

void LocalServer::shutdown() {
    // A request made before the loop starts ends the loop as soon as it runs.
    std::unique_lock lock(mu_);
    // Set while holding mu_, the lock under which the loop clears it, so the request and the
    // serving_ test cannot interleave with the loop's ending.
    stop_.set();
    cv_.wait(lock, [this] { return !serving_; });
}

void LocalServer::server_close() {
    if (listen_fd_ >= 0) {
        platform::close_socket(listen_fd_);
        // Marks the socket as closed, so a second call and the destructor do nothing, and a later
        // serve_forever returns without polling.
        listen_fd_ = -1;
    }
}

void LocalServer::run_connection(int fd) {
    // Declared ahead of the connection, so it is destroyed after it: the place is freed on every
    // way out, and only once the connection object is gone.
    struct Release {
        std::atomic<int>& n;
        ~Release() { --n; }
    } release{active_};
    Connection conn(fd, limits_.idle);
    Request req;
    std::optional<std::uint64_t> declared;
    try {
        const auto status = conn.read_head(req);
        if (status == Connection::HeadStatus::Closed) return;
        if (status != Connection::HeadStatus::Ok) {
            int code = 400;
            const char* text = "Bad request\n";
            if (status == Connection::HeadStatus::TooLong) code = 414, text = "Request line too long\n";
            if (status == Connection::HeadStatus::HeadersTooLarge) code = 431, text = "Header block too large\n";
            if (status == Connection::HeadStatus::BadVersion) code = 505, text = "HTTP version not supported\n";
            std::string reply = reply_start(code, "velkin");
            reply += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(std::strlen(text)) +
                     "\r\n\r\n" + text;
            conn.write_all(reply);
            conn.finish(std::nullopt);
            return;
        }
        // Remembers a positive body length for finish(), which runs after the handler whether or
        // not that read the body.
        if (const auto cl = req.header("Content-Length")) {
            const auto v = detail::parse_content_length(*cl);
            if (v && *v > 0) declared = static_cast<std::uint64_t>(*v);
        }
        // The factory runs on the connection's own thread, so several threads may call it at once.
        std::unique_ptr<BaseHandler> handler = factory_();
        handler->bind_request(shared_from_this(), &conn, &req);
        if (req.method == "GET") handler->do_GET();
        else if (req.method == "POST") handler->do_POST();
        else if (req.method == "HEAD") handler->do_HEAD();
        else handler->_send(501, "Unsupported method\n", "text/plain; charset=utf-8");
    } catch (...) {
        // The request ends here; the server goes on. Nothing is logged.
    }
    // An exception leaving a detached thread would end the whole process, so this last step has a
    // guard of its own.
    try {
        conn.finish(declared);
    } catch (...) {
    }
}

std::shared_ptr<LocalServer> make_server(std::shared_ptr<Application> app, HandlerFactory factory, int port) {
    return LocalServer::create(std::move(app), std::move(factory), port);
}

}  // namespace velkin::desktop
