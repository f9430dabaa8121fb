/*
 * Compares Rng with recorded output of numpy's PCG64, both as raw 64-bit words and as doubles in
 * [0, 1), and checks that a copied generator continues the stream of its source.
 */
#include "core/random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using velkin::core::Rng;

// Reference streams of numpy.random.PCG64(seed).random_raw(): seeds of one
// and of two 32-bit words exercise the SeedSequence mixing.
TEST(Rng, MatchesNumpyPcg64) {
    struct Case {
        std::uint64_t seed;
        std::vector<std::uint64_t> raw;
    };
    const std::vector<Case> cases = {
        {0, {0xa30febcfd9c2825fULL, 0x4510bdf882d9d721ULL, 0x0a7d3da94ecde8b8ULL}},
        {42, {0xc621fbcd16d92688ULL, 0x705a5661a791ffc1ULL, 0xdbcd12c26eda1624ULL}},
        {4294967296ULL, {0xe3c5ebe285ac1625ULL, 0x8ea09968fe31dbccULL, 0xcd084ff84d8de9beULL}},
        {18446744073709551615ULL, {0xae163a7a8c47568fULL, 0xd86659f5f3382359ULL, 0x01e52b195bc2d24aULL}},
    };
    for (const Case& c : cases) {
        Rng rng(c.seed);
        for (std::uint64_t expected : c.raw) EXPECT_EQ(rng.next_u64(), expected) << "seed " << c.seed;
    }
    // A fresh generator skips 999 draws of seed 0, so the word compared is the thousandth, far
    // beyond the three listed above.
    Rng rng(0);
    for (int i = 0; i < 999; ++i) rng.next_u64();
    EXPECT_EQ(rng.next_u64(), 0x6148329042f743b0ULL);
}

// numpy.random.default_rng(0).random(5): doubles from the top 53 bits.
TEST(Rng, UniformMatchesNumpyRandom) {
    Rng rng(0);
    for (double expected : {0.6369616873214543, 0.2697867137638703, 0.04097352393619469, 0.016527635528529094,
                            0.8132702392002724})
        EXPECT_EQ(rng.uniform(), expected);

    Rng a(5);
    Rng b = a;  // a copy continues the same stream
    for (int i = 0; i < 100; ++i) {
        const double u = a.uniform();
        // Shifting out 11 of 64 bits leaves 53, and 9007199254740992 is 2^53, so the quotient
        // stays below 1. Each pass draws once from both, which keeps them in step.
        EXPECT_EQ(u, static_cast<double>(b.next_u64() >> 11) / 9007199254740992.0);
        EXPECT_GE(u, 0.0);
        EXPECT_LT(u, 1.0);
    }
}
