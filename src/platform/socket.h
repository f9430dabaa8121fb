// TCP sockets on the loopback interface, for the local server and its
// client. A socket is an int (on Windows the SOCKET value, which Windows
// keeps within 32 bits). The calls return what their POSIX namesakes return
// and set errno when they fail (Windows: Winsock's code mapped to EINTR,
// EAGAIN, EINPROGRESS, ECONNRESET, EPIPE, EADDRINUSE, ...). Sockets are kept
// from child processes, and a send to a closed peer fails with EPIPE instead
// of raising SIGPIPE.
#pragma once

#include <cstddef>

#include "platform/event.h"

namespace velkin::platform {

// A listening socket bound to 127.0.0.1:`port` (0: a free port), with
// SO_REUSEADDR on POSIX (Windows' SO_EXCLUSIVEADDRUSE otherwise); its port
// is put into `bound_port`. -1 with errno, and `failed_call` naming the call.
int listen_loopback(int port, int backlog, int& bound_port, const char*& failed_call);
int accept_connection(int listening);
// A non-blocking socket whose connection to 127.0.0.1:`port` has begun:
// `pending` tells that it is still under way (wait for writability, then ask
// socket_error). -1 with errno when it failed at once.
int connect_loopback(int port, bool& pending);
int socket_error(int s);  // SO_ERROR: 0 when the connection was made

long socket_recv(int s, char* buf, std::size_t size);
long socket_send(int s, const char* buf, std::size_t size);
void shutdown_write(int s) noexcept;
void close_socket(int s) noexcept;

// Waits until the socket is readable (or writable): 1 ready, 0 after `ms`
// (< 0: no limit), -1 with errno.
int wait_socket(int s, bool for_write, int ms);
// Waits until `listening` has a connection or `stop` is raised, at most `ms`:
// 1 a connection waits, 0 otherwise (timeout or stop), -1 with errno.
int wait_connection(int listening, const Event& stop, int ms);

// `size` bytes of the system's secure random source; throws OSError.
void secure_random(unsigned char* out, std::size_t size);

}  // namespace velkin::platform
