/*
 * Carries one request and its reply over an accepted socket, and formats the opening lines of that
 * reply. The head is read first: it gathers bytes in a buffer and leaves a position at the first
 * body byte, from which body reads continue before they turn to the socket. Both kinds of read get
 * their bytes through the same refill step, which applies the idle limit. Finishing comes last, as
 * it compares the body bytes consumed with the announced length to decide whether input must be
 * drained before the close.
 */
#include "desktop/httpserver.h"


#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/fileio.h"
#include "platform/socket.h"
#include "core/errors.h"

namespace velkin::desktop {

namespace {

// Folds only ASCII letters, so the result does not depend on the locale; bytes outside A to Z must
// match exactly.
bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Waits until the socket is readable; false after `ms` of silence.
bool wait_in(int fd, int ms) {
    for (;;) {
        const int r = platform::wait_socket(fd, false, ms);
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return true;  // let the read report it
    }
}

// The drain after a refusal: at most this much, for at most this long.
constexpr std::size_t DRAIN_LIMIT = 128u * 1024 * 1024;
constexpr int DRAIN_QUIET_MS = 2000;
constexpr int DRAIN_TOTAL_MS = 10000;

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequal(k, name)) return v;
    return std::nullopt;
}

Connection::Connection(int fd, std::chrono::milliseconds idle) : fd_(fd), idle_(idle) {}

// finish() sets fd_ to -1 after closing, so the socket is closed here only when the exchange ended
// without it.
Connection::~Connection() {
    if (fd_ >= 0) platform::close_socket(fd_);
}

// Returns true only after adding at least one byte to buf_. A reset counts as end of input, the
// same as an orderly close; silence longer than the idle time and other read errors throw.
// read_head() turns those exceptions into Closed, while read_body() lets them through.
bool Connection::fill() {
    if (!wait_in(fd_, static_cast<int>(idle_.count()))) throw core::OSError("timed out waiting for the client");
    char chunk[16384];
    for (;;) {
        const long n = platform::socket_recv(fd_, chunk, sizeof chunk);
        if (n > 0) {
            buf_.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno == ECONNRESET) return false;
        throw core::OSError(std::string("reading from the client: ") + platform::errno_text(errno));
    }
}

Connection::HeadStatus Connection::read_head(Request& req) {
    // Lines end in LF, optionally preceded by CR; the block ends at an empty line.
    std::vector<std::string> lines;
    // Nothing is removed from buf_ while the head is read, so offsets in it count from the first
    // byte received. That is what lets an offset be compared directly with MAX_REQUEST_HEAD, and
    // why this runs once, before read_body().
    std::size_t line_start = 0;
    for (;;) {
        const std::size_t nl = buf_.find('\n', line_start);
        if (nl == std::string::npos) {
            // No complete line yet means that the request line itself is too long; otherwise the
            // header block is.
            if (buf_.size() > MAX_REQUEST_HEAD)
                return lines.empty() ? HeadStatus::TooLong : HeadStatus::HeadersTooLarge;
            try {
                if (!fill()) return HeadStatus::Closed;
            } catch (const core::OSError&) {
                return HeadStatus::Closed;
            }
            continue;
        }
        // One read can bring up to 16384 bytes and so carry both the limit and a later line end
        // into the buffer; the check above sees only a missing line end, so a found one is
        // measured too.
        if (nl + 1 > MAX_REQUEST_HEAD) return lines.empty() ? HeadStatus::TooLong : HeadStatus::HeadersTooLarge;
        std::string line = buf_.substr(line_start, nl - line_start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        line_start = nl + 1;
        if (line.empty()) {
            if (lines.empty()) continue;  // blank lines before the request line are skipped
            break;
        }
        lines.push_back(std::move(line));
    }
    // Body bytes that came in with the head start here, and read_body() hands them out first.
    pos_ = line_start;

    // Request line: METHOD SP TARGET SP VERSION.
    const std::string& first = lines.front();
    const std::size_t a = first.find(' ');
    const std::size_t b = a == std::string::npos ? a : first.find(' ', a + 1);
    // Exactly two spaces are accepted: "GET /a HTTP/1.0" passes, while "GET /a" and "GET /a b
    // HTTP/1.0" are malformed.
    if (a == std::string::npos || b == std::string::npos || first.find(' ', b + 1) != std::string::npos)
        return HeadStatus::Malformed;
    req.method = first.substr(0, a);
    req.target = first.substr(a + 1, b - a - 1);
    req.version = first.substr(b + 1);
    if (req.method.empty() || req.target.empty()) return HeadStatus::Malformed;
    const std::string& v = req.version;
    if (v.size() < 8 || v.compare(0, 5, "HTTP/") != 0) return HeadStatus::Malformed;
    const std::size_t dot = v.find('.', 5);
    if (dot == std::string::npos || dot == 5 || dot + 1 == v.size()) return HeadStatus::Malformed;
    for (std::size_t i = 5; i < v.size(); ++i)
        if (i != dot && (v[i] < '0' || v[i] > '9')) return HeadStatus::Malformed;
    // The syntax is already checked, so this judges the major version alone: "HTTP/1.1" passes,
    // while "HTTP/2.0" and "HTTP/10.1" (its dot is at 7) give BadVersion.
    if (v[5] != '1' || dot != 6) return HeadStatus::BadVersion;

    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& h = lines[i];
        // h[0] exists because empty lines are never stored. The continuation is joined with its
        // leading blanks kept, so "a" followed by " b" becomes "a b".
        if ((h[0] == ' ' || h[0] == '\t') && !req.headers.empty()) {  // a folded continuation line
            req.headers.back().second += h;
            continue;
        }
        const std::size_t colon = h.find(':');
        // A line with no colon, or with nothing before it, is skipped and does not fail the
        // request.
        if (colon == std::string::npos || colon == 0) continue;
        std::size_t vs = colon + 1;
        while (vs < h.size() && (h[vs] == ' ' || h[vs] == '\t')) ++vs;
        req.headers.emplace_back(h.substr(0, colon), h.substr(vs));
    }
    return HeadStatus::Ok;
}

std::string Connection::read_body(std::size_t n) {
    std::string out;
    while (out.size() < n) {
        if (pos_ >= buf_.size()) {
            // The buffer is emptied once it is used up, so a long body does not pile up in it.
            // With 4 bytes buffered and n = 10, the first pass takes 4 and later ones at most 6
            // more; any surplus waits for the next call.
            buf_.clear();
            pos_ = 0;
            if (!fill()) break;
        }
        const std::size_t take = std::min(n - out.size(), buf_.size() - pos_);
        out.append(buf_, pos_, take);
        pos_ += take;
    }
    body_read_ += out.size();
    return out;
}

void Connection::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const long n = platform::socket_send(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw core::OSError(std::string("writing to the client: ") + platform::errno_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void Connection::finish(std::optional<std::uint64_t> declared) {
    if (fd_ < 0) return;
    // Any of three signs means unread input: bytes left in the buffer, an announced body longer
    // than what was read, or, checked next without waiting, a readable socket. Closing a TCP
    // socket with unread input can send a reset, which may cost the client the reply.
    bool unread = pos_ < buf_.size() || (declared && *declared > body_read_);
    if (!unread) {
        unread = platform::wait_socket(fd_, false, 0) > 0;
    }
    if (unread) {
        // The write side is shut before draining so that the client sees the end of the reply
        // while it may still be sending.
        platform::shutdown_write(fd_);
        std::size_t drained = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(DRAIN_TOTAL_MS);
        char chunk[65536];
        // The size and total time are tested before each wait, so a wait begun just before the 10
        // s are over can stretch the drain to about 12 s.
        while (drained < DRAIN_LIMIT && std::chrono::steady_clock::now() < until) {
            if (!wait_in(fd_, DRAIN_QUIET_MS)) break;
            const long n = platform::socket_recv(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            drained += static_cast<std::size_t>(n);
        }
    }
    platform::close_socket(fd_);
    fd_ = -1;
}

const char* reason_phrase(int code) {
    switch (code) {
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 413: return "Request Entity Too Large";
        case 414: return "Request-URI Too Long";
        case 415: return "Unsupported Media Type";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 505: return "HTTP Version Not Supported";
        default: return "";
    }
}

// The names come from fixed English tables, which keeps the header independent of the locale. The
// time is UTC: 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string http_date(std::int64_t unix_seconds) {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char out[40];
    std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7], tm.tm_mday,
                  months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return out;
}

// The text stops after the Date line without the blank line that ends a header block, so the
// caller can append its own headers and must then add that line. A code with no known phrase
// leaves just the number: "HTTP/1.0 299".
std::string reply_start(int code, std::string_view server) {
    std::string s = "HTTP/1.0 " + std::to_string(code);
    const char* phrase = reason_phrase(code);
    if (*phrase) {
        s += ' ';
        s += phrase;
    }
    s += "\r\nServer: ";
    s += server;
    s += "\r\nDate: ";
    s += http_date(static_cast<std::int64_t>(std::time(nullptr)));
    s += "\r\n";
    return s;
}

}  // namespace velkin::desktop
