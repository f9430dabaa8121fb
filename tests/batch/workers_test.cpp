/*
 * Checks how workers_for turns a processor count and an amount of memory, either of which may be
 * absent, into 1 to 6 workers.
 */
#include "batch/workers.h"

#include <gtest/gtest.h>

#include <cmath>

using velkin::batch::detail::workers_for;

TEST(WorkerCount, ProcessorsAndMemory) {
    const double nan = std::nan("");
    struct Case {
        std::optional<int> cpus;
        std::optional<double> ram;
        int expected;
    } cases[] = {
        {1, 64.0, 1},  {2, 64.0, 1},     {4, 8.0, 3},      {8, 16.0, 6},          {16, 5.2, 5},
        {16, 0.6, 1},  {16, {}, 6},       {{}, 64.0, 1},    {0, 64.0, 1},          {12, 5.9, 5},
        {12, 6.0, 6},  {12, 0.4, 1},     {12, 1e300, 6},   {12, nan, 6},
    };
    // For example, 4 processors give 3 workers and 5.9 of memory gives 5; nan limits no more than
    // absent memory does.
    for (const auto& c : cases)
        EXPECT_EQ(workers_for(c.cpus, c.ram), c.expected)
            << (c.cpus ? *c.cpus : -1) << " " << (c.ram ? *c.ram : -1);
    EXPECT_GE(velkin::batch::default_workers(), 1);
    EXPECT_LE(velkin::batch::default_workers(), 6);
}
