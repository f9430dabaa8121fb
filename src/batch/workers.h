// How many conversions run side by side.
#pragma once

#include <optional>

namespace velkin::batch {

// One fewer than the processors, at most 6, at most the whole gibibytes of
// free memory, at least 1. Worked out anew at each call.
int default_workers();

namespace detail {
// The same rule from given measurements: processors 0 or unknown count as 2;
// unknown memory does not cap.
int workers_for(std::optional<int> processors, std::optional<double> ram_gb);
}  // namespace detail

}  // namespace velkin::batch
