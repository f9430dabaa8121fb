// The test program is also its own worker: the pool starts this executable
// with the worker marker, and then only the worker loop runs.
#include <gtest/gtest.h>

#include "batch/pool.h"
#include "fake_convert.h"

int main(int argc, char** argv) {
    if (velkin::batch::is_worker_start(argc, argv)) {
        velkin::batch::set_convert_fn(velkin::batch::testing::fake_convert);
        return velkin::batch::worker_main(argc, argv);
    }
    velkin::batch::set_convert_fn(velkin::batch::testing::fake_convert);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
