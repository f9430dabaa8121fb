// The HTTP/1.0 facility under the local server: a listener on 127.0.0.1, one
// thread per connection, one request per connection, the request line and
// header block read with bounds, the body read on demand with idle timeouts,
// and the start of a reply. What a request means is the handler's business
// (localserver.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkin::desktop {

// The request line and header block of one request.
struct Request {
    std::string method;   // "GET", "POST", ...
    std::string target;   // the request target as sent ("/api/jobs?k=...")
    std::string version;  // "HTTP/1.0", "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order

    // The first value of a header, its name compared without regard to case;
    // nothing when it is absent.
    std::optional<std::string> header(std::string_view name) const;
};

// The largest request line plus header block a request may have.
inline constexpr std::size_t MAX_REQUEST_HEAD = 64 * 1024;

// One accepted connection: buffered reads that give up after `idle` without a
// byte (a request may take as long as it likes while bytes keep coming),
// writes that never raise SIGPIPE. Closes the socket when destroyed.
class Connection {
public:
    Connection(int fd, std::chrono::milliseconds idle);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    enum class HeadStatus { Ok, Closed, TooLong, HeadersTooLarge, Malformed, BadVersion };
    // Reads the request line and the header block (bounded by
    // MAX_REQUEST_HEAD). Closed: the client went away or stayed silent.
    HeadStatus read_head(Request& req);

    // Reads up to `n` body bytes: all of them unless the client closes first.
    // Throws OSError on a connection error or an idle timeout.
    std::string read_body(std::size_t n);
    std::uint64_t body_read() const { return body_read_; }

    // Writes all bytes; throws OSError when the client has gone.
    void write_all(std::string_view bytes);

    // Ends the exchange: when request bytes may be left unread (`declared` is
    // the body length the client announced, if any), the write side is shut
    // first and a bounded amount is drained, so the client reads the reply
    // rather than a reset. Then the socket is closed.
    void finish(std::optional<std::uint64_t> declared);

    int fd() const { return fd_; }

private:
    bool fill();  // one read into the buffer; false at end of input
    int fd_;
    std::chrono::milliseconds idle_;
    std::string buf_;
    std::size_t pos_ = 0;
    std::uint64_t body_read_ = 0;
};

// The reason phrase of a status ("Not Found"); "" for an unknown code.
const char* reason_phrase(int code);

// "Sat, 26 Dec 2026 21:19:35 GMT" for a time in seconds since the epoch.
std::string http_date(std::int64_t unix_seconds);

// The start of a reply: status line (HTTP/1.0), Server and Date.
std::string reply_start(int code, std::string_view server);

}  // namespace velkin::desktop
