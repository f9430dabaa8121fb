// A raw HTTP client for the server tests: sends exact bytes to 127.0.0.1 and
// reads the whole reply until the server closes.
#pragma once

#ifdef _WIN32
#include <cerrno>

#include "platform/socket.h"
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velkin::desktop::testing {

// Sends raw request bytes over a loopback TCP connection and splits whatever comes back into
// status, headers and body. A round trip connects, sends, reads until close or silence, closes the
// descriptor and only then parses the collected text. The socket helpers exist in a Windows and a
// POSIX form with the same signatures, so the parsing and request code is shared. Failure to
// connect throws, while a failed send just ends sending, and the reply shows what happened.
struct Reply {
    bool any = false;  // something came back
    int status = 0;
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The match is case-sensitive, and the first of several equal names wins.
    std::optional<std::string> header(const std::string& name) const {
        for (const auto& [k, v] : headers)
            if (k == name) return v;
        return std::nullopt;
    }
    // Keeps arrival order and repeats, so order and duplicates can be checked.
    std::vector<std::string> header_names() const {
        std::vector<std::string> out;
        for (const auto& h : headers) out.push_back(h.first);
        return out;
    }
};

#ifdef _WIN32
// Windows: through the program's own socket layer (Winsock).
inline int connect_to(int port) {
    bool pending = false;
    const int fd = platform::connect_loopback(port, pending);
    if (fd < 0) throw std::runtime_error("connect");
    // A pending connect can also end in failure, so the socket's error is checked even after the
    // wait succeeds.
    if (pending && (platform::wait_socket(fd, true, 10000) != 1 || platform::socket_error(fd) != 0)) {
        platform::close_socket(fd);
        throw std::runtime_error("connect");
    }
    return fd;
}

inline void send_all(int fd, const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        const long n = platform::socket_send(fd, bytes.data() + off, bytes.size() - off);
        // EAGAIN means nothing was taken, so the same offset is retried once the socket is ready;
        // a timeout falls through to the return below.
        if (n < 0 && errno == EAGAIN && platform::wait_socket(fd, true, 10000) == 1) continue;
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

inline bool read_all(int fd, std::string& out, int timeout_ms = 10000) {
    char buf[65536];
    for (;;) {
        // The timeout restarts with each wait, so it limits silence, not total time. A timeout or
        // failed wait still returns true, leaving earlier bytes in out.
        if (platform::wait_socket(fd, false, timeout_ms) <= 0) return true;
        const long n = platform::socket_recv(fd, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0 && errno == EAGAIN) continue;
        if (n < 0) return false;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

inline void close_connection(int fd) { platform::close_socket(fd); }
inline void end_sending(int fd) { platform::shutdown_write(fd); }
#else
inline int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("connect");
    }
    return fd;
}

inline void send_all(int fd, const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // could end the test process. A partial send advances off and loops.
        const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

// Reads until the peer closes (or `timeout_ms` of silence); false on a reset.
inline bool read_all(int fd, std::string& out, int timeout_ms = 10000) {
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return true;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) return true;
        if (n < 0) return false;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

inline void close_connection(int fd) { ::close(fd); }
// Closes only the sending half: the peer sees end of input, while replies can still be read.
inline void end_sending(int fd) { ::shutdown(fd, SHUT_WR); }
#endif

inline Reply parse_reply(const std::string& raw) {
    Reply r;
    r.any = !raw.empty();
    const std::size_t end = raw.find("\r\n\r\n");
    // Without a complete header block, only any is meaningful; status stays 0 and the text is not
    // kept.
    if (end == std::string::npos) return r;
    std::size_t pos = raw.find("\r\n");
    r.status_line = raw.substr(0, pos);
    // In "HTTP/1.1 200 OK", offset 9 skips "HTTP/1.1 " and three characters give 200. Non-numeric
    // text there makes std::stoi throw.
    if (r.status_line.size() >= 12) r.status = std::stoi(r.status_line.substr(9, 3));
    // pos sits on the CRLF before the next header line. The last line's CRLF is at end, which
    // stops the loop; with no headers pos equals end at once.
    while (pos < end) {
        const std::size_t next = raw.find("\r\n", pos + 2);
        const std::string line = raw.substr(pos + 2, next - pos - 2);
        const std::size_t colon = line.find(": ");
        if (colon != std::string::npos) r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        pos = next;
    }
    // The body is kept as received, with no chunked decoding or length check.
    r.body = raw.substr(end + 4);
    return r;
}

inline Reply roundtrip(int port, const std::string& request) {
    const int fd = connect_to(port);
    send_all(fd, request);
    std::string raw;
    // The result is ignored, so a reset still yields a parse of the bytes that arrived.
    read_all(fd, raw);
    close_connection(fd);
    return parse_reply(raw);
}

// A request with the right Host for `port` and the given extra header lines.
inline std::string request(const std::string& method, const std::string& target, int port,
                           const std::string& extra = "", const std::string& body = "") {
    // Each line in extra must carry its own CRLF, and a body gets no Content-Length unless extra
    // supplies it.
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra +
           "\r\n" + body;
}

}  // namespace velkin::desktop::testing
