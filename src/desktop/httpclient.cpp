/*
 * Runs one request and reply over a loopback TCP connection, giving up with nothing at the first
 * failure. A single deadline, fixed before the connect, is handed to each wait, so connecting,
 * sending and reading draw on the same time budget. The request is built whole in memory, sent in
 * as many pieces as the socket takes, and then input is read just far enough to parse the status
 * line. The socket's owner is a local object, so each return closes it.
 */
#include "desktop/httpclient.h"

#include "platform/socket.h"

#include <cerrno>
#include <chrono>
#include <cmath>

namespace velkin::desktop {

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) platform::close_socket(fd);
    }
};

// Milliseconds left until `until`; 0 when it has passed.
int left_ms(std::chrono::steady_clock::time_point until) {
    // The cast drops the fraction, so a remaining 0.9 ms counts as 0 and wait_for() gives up
    // instead of polling with a zero timeout.
    const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    return d.count() > 0 ? static_cast<int>(d.count()) : 0;
}

bool wait_for(int fd, bool for_write, std::chrono::steady_clock::time_point until) {
    for (;;) {
        const int ms = left_ms(until);
        if (ms == 0) return false;
        const int r = platform::wait_socket(fd, for_write, ms);
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace

std::optional<int> http_status(int port, std::string_view method, std::string_view path,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               std::string_view body, double timeout_seconds) {
    if (port <= 0 || port > 65535 || !std::isfinite(timeout_seconds) || timeout_seconds <= 0) return std::nullopt;
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(static_cast<long long>(timeout_seconds * 1000.0));
    Fd s;
    bool pending = false;
    s.fd = platform::connect_loopback(port, pending);
    if (s.fd < 0) return std::nullopt;
    // The connect is still under way: the socket turns writable when it ends, whether it worked or
    // not, so the socket's error has to be asked for before sending.
    if (pending) {
        if (!wait_for(s.fd, true, until)) return std::nullopt;
        if (platform::socket_error(s.fd) != 0) return std::nullopt;
    }

    std::string req;
    req.append(method).append(" ").append(path).append(" HTTP/1.0\r\n");
    req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    req.append(body);
    std::string_view rest = req;
    while (!rest.empty()) {
        if (!wait_for(s.fd, true, until)) return std::nullopt;
        const long n = platform::socket_send(s.fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::nullopt;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }

    // The status line: "HTTP/1.x NNN ...".
    std::string got;
    // A reply may arrive in fragments, so reading goes on until a line end, the end of input or
    // the size bound.
    while (got.find('\n') == std::string::npos && got.size() < 4096) {
        if (!wait_for(s.fd, false, until)) return std::nullopt;
        char chunk[1024];
        const long n = platform::socket_recv(s.fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        got.append(chunk, static_cast<std::size_t>(n));
    }
    // "HTTP/1.0 200" is 12 bytes, the shortest usable reply: the space is at 8, and the digits at
    // 9 to 11 build 2, 20, 200.
    if (got.size() < 12 || got.compare(0, 5, "HTTP/") != 0) return std::nullopt;
    const std::size_t sp = got.find(' ');
    if (sp == std::string::npos || sp + 4 > got.size()) return std::nullopt;
    int code = 0;
    for (std::size_t i = sp + 1; i < sp + 4; ++i) {
        if (got[i] < '0' || got[i] > '9') return std::nullopt;
        code = code * 10 + (got[i] - '0');
    }
    // A fourth digit, as in "2000", must not pass as status 200.
    if (sp + 4 < got.size() && got[sp + 4] != ' ' && got[sp + 4] != '\r' && got[sp + 4] != '\n') return std::nullopt;
    return code;
}

}  // namespace velkin::desktop
