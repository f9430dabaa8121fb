/*
 * Pairs an atomic flag with a non-blocking pipe, so that the flag can also wake a poll(). The flag
 * alone decides the answer and the pipe only wakes: set() stores the flag before it writes a byte,
 * and wait_for checks the flag again after every poll.
 */
#include "platform/event.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "core/errors.h"

namespace velkin::platform {

Event::Event() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0)
        throw core::OSError(std::string("cannot make an event pipe: ") + std::strerror(errno));
}

Event::~Event() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
}

void Event::set() noexcept {
    // A signal handler may interrupt code that is about to read errno, so write() must not leave
    // its own value there.
    int saved = errno;
    __atomic_store_n(&flag_, 1, __ATOMIC_SEQ_CST);
    char c = 1;
    // A full pipe already wakes every waiter; the result does not matter.
    ssize_t r = ::write(fds_[1], &c, 1);
    (void)r;
    errno = saved;
}

bool Event::is_set() const noexcept { return __atomic_load_n(&flag_, __ATOMIC_SEQ_CST) != 0; }

void Event::clear() noexcept {
    __atomic_store_n(&flag_, 0, __ATOMIC_SEQ_CST);
    char buf[64];
    // Several set() calls may have left several bytes; the non-blocking read fails once the pipe
    // is empty, which ends the loop.
    while (::read(fds_[0], buf, sizeof buf) > 0) {
    }
}

bool Event::wait_for(double seconds) const {
    using clock = std::chrono::steady_clock;
    if (is_set()) return true;
    if (!(seconds > 0.0)) return is_set();
    const double capped = std::fmin(seconds, 1e7);
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                              std::chrono::duration<double>(capped));
    while (!is_set()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) break;
        struct pollfd p = {fds_[0], POLLIN, 0};
        int timeout = left > 1000000 ? 1000000 : static_cast<int>(left) + 1;
        int r = ::poll(&p, 1, timeout);
        if (r < 0 && errno != EINTR) break;
    }
    return is_set();
}

}  // namespace velkin::platform
