#include "batch/workers.h"

#include <algorithm>
#include <cmath>

#include "platform/system.h"

namespace velkin::batch {

namespace detail {

int workers_for(std::optional<int> processors, std::optional<double> ram_gb) {
    int c = processors.value_or(0);
    if (c <= 0) c = 2;
    int n = std::max(1, std::min(6, c - 1));
    if (ram_gb && std::isfinite(*ram_gb) && *ram_gb >= 0.0) {
        // Compare before converting: a huge figure must not overflow an int.
        double whole = std::trunc(*ram_gb);
        if (whole < n) n = std::max(1, static_cast<int>(whole));
    }
    return n;
}

}  // namespace detail

int default_workers() {
    return detail::workers_for(platform::processor_count(), platform::available_ram_gb());
}

}  // namespace velkin::batch
