/*
 * Raises SIGINT inside two nested scopes and checks that only the innermost live scope's event is
 * set, then that leaving both puts back the SIGINT handler found at the start.
 */
#include "platform/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>

using namespace velkin::platform;

TEST(InterruptScopeTest, CtrlCSetsTheEventAndScopesNest) {
    struct sigaction before;
    ::sigaction(SIGINT, nullptr, &before);
    Event outer, inner;
    {
        InterruptScope a(outer);
        {
            InterruptScope b(inner);
            ::raise(SIGINT);
            EXPECT_TRUE(inner.is_set());
            EXPECT_FALSE(outer.is_set());
        }
        ::raise(SIGINT);
        EXPECT_TRUE(outer.is_set());
    }
    struct sigaction after;
    ::sigaction(SIGINT, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}
