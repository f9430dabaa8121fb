/*
 * Throws a range of exceptions and checks the "Kind: text" message built from the one in flight,
 * then checks that a specific kind can be caught through its family type.
 */
#include "core/errors.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <vector>

using namespace velkin::core;

TEST(FailureMessage, CarriesKindAndText) {
    struct Case {
        std::function<void()> raise;
        std::string expected;
    };
    std::vector<Case> cases = {
        {[] { throw ValueError("preset must be one of ('icon')"); }, "ValueError: preset must be one of ('icon')"},
        {[] { throw UnidentifiedImageError("cannot identify image file 'x.png'"); },
         "UnidentifiedImageError: cannot identify image file 'x.png'"},
        {[] { throw std::bad_alloc(); }, "MemoryError: out of memory"},
        {[] { throw MemoryError("picture too large"); }, "MemoryError: picture too large"},
        {[] { throw RuntimeError(""); }, "RuntimeError"},
        {[] { throw std::vector<int>().at(3); }, ""},
    };
    for (auto& c : cases) {
        try {
            c.raise();
            FAIL() << "no exception";
        } catch (...) {
            // The call takes no argument and reads the current exception, so it has to run inside
            // the handler.
            std::string msg = failure_message_current();
            // An empty expectation marks text that comes from the standard library and varies
            // between implementations, so only the prefix is compared.
            if (c.expected.empty())
                EXPECT_EQ(msg.rfind("IndexError: ", 0), 0u) << msg;
            else
                EXPECT_EQ(msg, c.expected);
        }
    }
}

TEST(FailureMessage, OurKindsAreCatchableByFamily) {
    try {
        throw FileNotFoundError("gone");
    } catch (const OSError& e) {
        // kind() still reports the thrown type through the base reference.
        EXPECT_STREQ(e.kind(), "FileNotFoundError");
    }
}
