/*
 * Checks that raster images come out whole when built with a value or zeroed, copied, assigned and
 * refilled, under a budget of six threads for both a 3-row and a 1201-row picture.
 */
#include "raster/image.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "core/parallel.h"

using namespace velkin;
using raster::Image;

namespace {

// Pictures large enough to be set by several threads: filled, copied and
// assigned whole, and small ones the same way.
TEST(Image, FillsAndCopiesLargeAndSmallPicturesWhole) {
    const int saved = core::thread_budget();
    core::set_thread_budget(6);
    for (int rows : {3, 1201}) {
        SCOPED_TRACE(rows);
        Image<float> f(rows, 1001, 3, 255.5f);
        for (float v : f.vec()) ASSERT_EQ(v, 255.5f);
        Image<std::int32_t> z(rows, 1003, 1);
        for (std::int32_t v : z.vec()) ASSERT_EQ(v, 0);
        // Indices stay below 1201 * 1001 * 3 = 3606603, under 2^24, so each stored float is exact.
        for (std::size_t i = 0; i < f.size(); i += 7) f[i] = (float)i;
        const Image<float> copy(f);
        EXPECT_TRUE(copy == f);
        Image<float> other(2, 2, 3, 1.0f);
        // The target has another size here, so assignment must replace its dimensions too.
        other = f;
        EXPECT_TRUE(other == f);
        Image<float> same(rows, 1001, 3);
        same = f;
        EXPECT_TRUE(same == f);
        same = *&same;
        EXPECT_TRUE(same == f);
        z.fill(-1);
        for (std::int32_t v : z.vec()) ASSERT_EQ(v, -1);
    }
    core::set_thread_budget(saved);
}

}  // namespace
