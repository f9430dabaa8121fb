/*
 * Carries the loopback TCP calls directly on POSIX sockets, with poll for the waits and getrandom
 * for random bytes. A descriptor comes from listening, accepting or connecting, and the caller
 * then owns it until close_socket. Failures come back as -1 with errno intact, except in
 * socket_error, which returns the error itself, and secure_random, which throws.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/errors.h"

namespace velkin::platform {

int listen_loopback(int port, int backlog, int& bound_port, const char*& failed_call) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        failed_call = "socket";
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // close() may overwrite errno, so the failing call's code is saved first and put back for the
    // caller.
    auto fail = [fd, &failed_call](const char* call) {
        const int err = errno;
        ::close(fd);
        errno = err;
        failed_call = call;
        return -1;
    };
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
    if (::listen(fd, backlog) != 0) return fail("listen");
    // The kernel fills in the port it chose, so asking for port 0 still yields the real number in
    // bound_port.
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail("getsockname");
    bound_port = ntohs(addr.sin_port);
    return fd;
}

int accept_connection(int listening) { return ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC); }

int connect_loopback(int port, bool& pending) {
    pending = false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // On a non-blocking socket EINPROGRESS means the handshake goes on in the background; any
        // other code is final and the descriptor is closed here.
        if (errno != EINPROGRESS) {
            const int err = errno;
            ::close(fd);
            errno = err;
            return -1;
        }
        pending = true;
    }
    return fd;
}

int socket_error(int s) {
    int err = 0;
    socklen_t len = sizeof err;
    // A failed query returns its own errno, so it cannot be mistaken for 0, a made connection.
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

long socket_recv(int s, char* buf, std::size_t size) { return static_cast<long>(::recv(s, buf, size, 0)); }

long socket_send(int s, const char* buf, std::size_t size) {
    return static_cast<long>(::send(s, buf, size, MSG_NOSIGNAL));
}

void shutdown_write(int s) noexcept { ::shutdown(s, SHUT_WR); }

void close_socket(int s) noexcept {
    if (s >= 0) ::close(s);
}

int wait_socket(int s, bool for_write, int ms) {
    pollfd p{s, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    const int r = ::poll(&p, 1, ms);
    // A hang-up or socket error also makes poll return above 0, so 1 means that the next call
    // won't block, not that it will succeed.
    return r > 0 ? 1 : r;
}

int wait_connection(int listening, const Event& stop, int ms) {
    // The stop event's descriptor is polled beside the listener, so raising it ends even an
    // unlimited wait at once.
    pollfd p[2] = {{listening, POLLIN, 0}, {stop.wait_fd(), POLLIN, 0}};
    const int r = ::poll(p, 2, ms);
    if (r < 0) return -1;
    // Stop is looked at before the listener: with both ready the answer is 0 and the connection is
    // left unaccepted.
    if (stop.is_set()) return 0;
    return r > 0 && (p[0].revents & POLLIN) ? 1 : 0;
}

void secure_random(unsigned char* out, std::size_t size) {
    std::size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal; the loop goes on
    // from what it already has.
    while (got < size) {
        const ssize_t n = ::getrandom(out + got, size - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw core::OSError(std::string("getrandom: ") + std::strerror(errno));
        }
        got += static_cast<std::size_t>(n);
    }
}

}  // namespace velkin::platform
