/*
 * Gives Winsock the same int-and-errno interface as the POSIX sockets. Both functions that create
 * a socket start Winsock first; the others take a socket made by them or by accept_connection and
 * so rely on that start. Failing calls pass through set_errno_from_winsock, which must run before
 * another Winsock call can replace the thread's last error. Waits are built on WSAPoll, and random
 * bytes come from the system's generator.
 */
#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/errors.h"

namespace velkin::platform {

namespace {

// Winsock is started once, at the first socket, for the life of the process.
void start_winsock() {
    static std::once_flag once;
    // call_once makes threads that open their first sockets together wait until the start-up has
    // finished.
    std::call_once(once, [] {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    });
}

void set_errno_from_winsock() {
    switch (::WSAGetLastError()) {
        case WSAEINTR: errno = EINTR; break;
        case WSAEWOULDBLOCK: errno = EAGAIN; break;
        case WSAEINPROGRESS: errno = EINPROGRESS; break;
        case WSAECONNRESET:
        // An abort and a reset both mean that the connection is lost, so callers need to test only
        // ECONNRESET.
        case WSAECONNABORTED: errno = ECONNRESET; break;
        case WSAESHUTDOWN:
        case WSAENOTCONN: errno = EPIPE; break;
        case WSAEADDRINUSE: errno = EADDRINUSE; break;
        case WSAEACCES: errno = EACCES; break;
        case WSAECONNREFUSED: errno = ECONNREFUSED; break;
        case WSAETIMEDOUT: errno = ETIMEDOUT; break;
        case WSAEMFILE: errno = EMFILE; break;
        case WSAENOBUFS: errno = ENOBUFS; break;
        // Codes without a counterpart here still set errno, so a stale value is never taken for
        // this failure's reason.
        default: errno = EIO; break;
    }
}

// INVALID_SOCKET is tested apart so that failure is exactly -1, the value callers compare with.
int as_int(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(s); }
// Going through unsigned avoids sign extension when the int is widened to a 64-bit SOCKET.
SOCKET as_socket(int s) { return static_cast<SOCKET>(static_cast<unsigned>(s)); }

// Sockets are inheritable by default on Windows.
void keep_from_children(SOCKET s) { ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0); }

}  // namespace

int listen_loopback(int port, int backlog, int& bound_port, const char*& failed_call) {
    start_winsock();
    SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        set_errno_from_winsock();
        failed_call = "socket";
        return -1;
    }
    keep_from_children(s);
    // SO_REUSEADDR means something else on Windows (taking over a port that
    // another program listens on); the exclusive use is what a server wants.
    const BOOL one = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The code is translated before closesocket, which could change Winsock's last error, and
    // errno is then restored after it.
    auto fail = [s, &failed_call](const char* call) {
        set_errno_from_winsock();
        const int err = errno;
        ::closesocket(s);
        errno = err;
        failed_call = call;
        return -1;
    };
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
    if (::listen(s, backlog) != 0) return fail("listen");
    int len = sizeof addr;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail("getsockname");
    bound_port = ntohs(addr.sin_port);
    return as_int(s);
}

int accept_connection(int listening) {
    SOCKET s = ::accept(as_socket(listening), nullptr, nullptr);
    if (s == INVALID_SOCKET) {
        set_errno_from_winsock();
        return -1;
    }
    // accept has no flag against inheritance, so it is cleared as soon as the socket exists.
    keep_from_children(s);
    return as_int(s);
}

int connect_loopback(int port, bool& pending) {
    start_winsock();
    pending = false;
    SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        set_errno_from_winsock();
        return -1;
    }
    keep_from_children(s);
    // Non-blocking mode must be set before connect, or connect would wait for the handshake
    // itself.
    u_long nonblocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonblocking);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Winsock reports a connection under way as WSAEWOULDBLOCK, where POSIX says EINPROGRESS.
        // The raw code is tested because the mapping would turn it into EAGAIN.
        if (::WSAGetLastError() != WSAEWOULDBLOCK) {
            set_errno_from_winsock();
            const int err = errno;
            ::closesocket(s);
            errno = err;
            return -1;
        }
        pending = true;
    }
    return as_int(s);
}

int socket_error(int s) {
    int err = 0;
    int len = sizeof err;
    // A query that fails gives EIO, since 0 would read as a made connection.
    if (::getsockopt(as_socket(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) return EIO;
    return err;
}

long socket_recv(int s, char* buf, std::size_t size) {
    // Winsock takes the length as an int, so one call moves at most 2^30 bytes: a 3 GiB buffer
    // receives up to 1 GiB, and the caller must go by the returned count.
    const int n = ::recv(as_socket(s), buf, size > (1u << 30) ? (1 << 30) : static_cast<int>(size), 0);
    if (n == SOCKET_ERROR) {
        set_errno_from_winsock();
        return -1;
    }
    return n;
}

long socket_send(int s, const char* buf, std::size_t size) {
    // The same limit holds for sending, so a large buffer can be sent in part and the caller
    // continues after the returned count.
    const int n = ::send(as_socket(s), buf, size > (1u << 30) ? (1 << 30) : static_cast<int>(size), 0);
    if (n == SOCKET_ERROR) {
        set_errno_from_winsock();
        return -1;
    }
    return n;
}

void shutdown_write(int s) noexcept { ::shutdown(as_socket(s), SD_SEND); }

void close_socket(int s) noexcept {
    if (s >= 0) ::closesocket(as_socket(s));
}

int wait_socket(int s, bool for_write, int ms) {
    WSAPOLLFD p{as_socket(s), static_cast<SHORT>(for_write ? POLLWRNORM : POLLRDNORM), 0};
    const int r = ::WSAPoll(&p, 1, ms);
    if (r == SOCKET_ERROR) {
        set_errno_from_winsock();
        return -1;
    }
    // Any event counts as ready, errors and hang-ups included; the next call on the socket then
    // tells which it was.
    return r > 0 ? 1 : 0;
}

// The stop flag is no socket: the wait is cut into short slices that look at it.
int wait_connection(int listening, const Event& stop, int ms) {
    using clock = std::chrono::steady_clock;
    // For a negative `ms` this deadline is a mere placeholder: the slice length and the exit test
    // below both check the sign first.
    const auto until = clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    for (;;) {
        if (stop.is_set()) return 0;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()).count();
        // With ms = 120 the waits are about 50, 50 and 20 milliseconds, so a raised stop is
        // noticed within roughly 50. With ms = 0 the socket is polled once without waiting.
        const int slice = ms < 0 ? 50 : static_cast<int>(left < 0 ? 0 : left > 50 ? 50 : left);
        const int r = wait_socket(listening, false, slice);
        // Stop may have been raised during the slice; it wins over a waiting connection and over
        // an error.
        if (r != 0) return stop.is_set() ? 0 : r;
        if (ms >= 0 && clock::now() >= until) return 0;
    }
}

void secure_random(unsigned char* out, std::size_t size) {
    while (size > 0) {
        // The length parameter is a 32-bit ULONG, so larger requests are filled in pieces of at
        // most 2^30 bytes.
        const ULONG chunk = size > (1u << 30) ? (1u << 30) : static_cast<ULONG>(size);
        if (::BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
            throw core::OSError("BCryptGenRandom failed");
        out += chunk;
        size -= chunk;
    }
}

}  // namespace velkin::platform
