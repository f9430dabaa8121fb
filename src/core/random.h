// The seeded pseudo-random generator. Every random choice of the converter
// (the k-means seeding of the palette) draws from it, so the same seed gives
// the same sequence in every run, process and build.
#pragma once

#include <cstdint>

namespace velkin::core {

// PCG64: a 128-bit linear congruential generator with the XSL-RR output
// function, seeded exactly like numpy's PCG64(seed) / default_rng(seed)
// (the seed goes through numpy's SeedSequence), so Rng(s).uniform() gives
// the values of numpy.random.default_rng(s).random(), and next_u64() those
// of PCG64(s).random_raw(). Plain value type: a copy continues the same
// stream independently. Draws are never made with the standard library's
// distributions; weighted choices are built by the caller from uniform().
class Rng {
public:
    explicit Rng(std::uint64_t seed = 0);

    // The next 64 random bits.
    std::uint64_t next_u64() noexcept;

    // A double in [0, 1) from the top 53 bits of one next_u64().
    double uniform() noexcept;

    friend bool operator==(const Rng&, const Rng&) = default;

private:
    // 128-bit state and (odd) increment, as high and low halves.
    std::uint64_t state_hi_ = 0;
    std::uint64_t state_lo_ = 0;
    std::uint64_t inc_hi_ = 0;
    std::uint64_t inc_lo_ = 0;

    void step() noexcept;
};

}  // namespace velkin::core
