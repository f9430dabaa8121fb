/*
 * Expands a 64-bit seed into a 128-bit state and increment, then advances that state once per
 * draw. The constructor passes the seed through entropy_words, mixed_pool and generate_state, and
 * the four resulting words fill the increment and the starting state. next_u64 steps the state and
 * folds its two halves into one word, which uniform scales to a fraction. All arithmetic is
 * unsigned and meant to wrap, and reordering the hash or step calls changes the sequence a seed
 * gives.
 */
#include "core/random.h"

#include <array>
#include <vector>

namespace velkin::core {

namespace {

// ---- numpy's SeedSequence (pool of four 32-bit words) ----------------------

constexpr std::uint32_t INIT_A = 0x43b0d7e5u;
constexpr std::uint32_t MULT_A = 0x931e8875u;
constexpr std::uint32_t INIT_B = 0x8b51f9ddu;
constexpr std::uint32_t MULT_B = 0x58f38dedu;
constexpr std::uint32_t MIX_MULT_L = 0xca01f9ddu;
constexpr std::uint32_t MIX_MULT_R = 0x4973f715u;
constexpr int XSHIFT = 16;
constexpr std::size_t POOL_SIZE = 4;

// hash_const moves on with each call, so equal words at different positions hash differently and
// the order of calls matters.
std::uint32_t hashmix(std::uint32_t value, std::uint32_t& hash_const) {
    value ^= hash_const;
    hash_const *= MULT_A;
    value *= hash_const;
    value ^= value >> XSHIFT;
    return value;
}

std::uint32_t mix(std::uint32_t x, std::uint32_t y) {
    std::uint32_t result = MIX_MULT_L * x - MIX_MULT_R * y;
    result ^= result >> XSHIFT;
    return result;
}

// A non-negative integer as 32-bit words, least significant first; 0 is [0].
std::vector<std::uint32_t> entropy_words(std::uint64_t seed) {
    std::vector<std::uint32_t> words;
    if (seed == 0) words.push_back(0);
    // A seed of 4294967301 (2^32 + 5) gives [5, 1].
    while (seed > 0) {
        words.push_back(static_cast<std::uint32_t>(seed & 0xffffffffu));
        seed >>= 32;
    }
    return words;
}

std::array<std::uint32_t, POOL_SIZE> mixed_pool(const std::vector<std::uint32_t>& entropy) {
    std::array<std::uint32_t, POOL_SIZE> pool{};
    std::uint32_t hash_const = INIT_A;
    // Missing words count as 0 but still go through hashmix, which keeps hash_const in step.
    for (std::size_t i = 0; i < POOL_SIZE; ++i)
        pool[i] = hashmix(i < entropy.size() ? entropy[i] : 0u, hash_const);
    // The pool changes in place, so later sources are read already mixed.
    for (std::size_t src = 0; src < POOL_SIZE; ++src)
        for (std::size_t dst = 0; dst < POOL_SIZE; ++dst)
            if (src != dst) pool[dst] = mix(pool[dst], hashmix(pool[src], hash_const));
    for (std::size_t src = POOL_SIZE; src < entropy.size(); ++src)
        for (std::size_t dst = 0; dst < POOL_SIZE; ++dst)
            pool[dst] = mix(pool[dst], hashmix(entropy[src], hash_const));
    return pool;
}

// generate_state(4, uint64): eight 32-bit words, paired little-endian.
std::array<std::uint64_t, 4> generate_state(const std::array<std::uint32_t, POOL_SIZE>& pool) {
    std::array<std::uint32_t, 8> words{};
    std::uint32_t hash_const = INIT_B;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Words 0 and 4 both start from pool[0]; they differ because hash_const has moved on.
        std::uint32_t v = pool[i % POOL_SIZE];
        v ^= hash_const;
        hash_const *= MULT_B;
        v *= hash_const;
        v ^= v >> XSHIFT;
        words[i] = v;
    }
    std::array<std::uint64_t, 4> out{};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint64_t>(words[2 * i]) | (static_cast<std::uint64_t>(words[2 * i + 1]) << 32);
    return out;
}

// ---- 128-bit arithmetic on 64-bit halves (portable, no __int128) ------------

constexpr std::uint64_t MULT_HI = 2549297995355413924ULL;  // PCG's default 128-bit multiplier
constexpr std::uint64_t MULT_LO = 4865540595714422341ULL;

std::uint64_t mulhi64(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t a0 = a & 0xffffffffu, a1 = a >> 32;
    const std::uint64_t b0 = b & 0xffffffffu, b1 = b >> 32;
    const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    // Three terms below 2^32 cannot overflow 64 bits; the upper half of mid is the carry into the
    // high word.
    const std::uint64_t mid = (p00 >> 32) + (p01 & 0xffffffffu) + (p10 & 0xffffffffu);
    return p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
}

void add128(std::uint64_t& hi, std::uint64_t& lo, std::uint64_t b_hi, std::uint64_t b_lo) {
    const std::uint64_t new_lo = lo + b_lo;
    // The sum wrapped exactly when it is below the old lo: 2^64 - 1 plus 1 gives 0, so 1 is
    // carried.
    hi = hi + b_hi + (new_lo < lo ? 1u : 0u);
    lo = new_lo;
}

// A shift by 64 would be undefined, hence the separate case for r == 0.
std::uint64_t rotr64(std::uint64_t v, unsigned r) { return r == 0 ? v : (v >> r) | (v << (64 - r)); }

}  // namespace

void Rng::step() noexcept {
    // state = state * MULT + inc (mod 2^128)
    const std::uint64_t lo = state_lo_ * MULT_LO;
    // Needs the old halves, so both results are computed before either is stored. The product of
    // the two high halves lies wholly above 2^128 and drops out.
    const std::uint64_t hi = mulhi64(state_lo_, MULT_LO) + state_hi_ * MULT_LO + state_lo_ * MULT_HI;
    state_hi_ = hi;
    state_lo_ = lo;
    add128(state_hi_, state_lo_, inc_hi_, inc_lo_);
}

Rng::Rng(std::uint64_t seed) {
    const std::array<std::uint64_t, 4> v = generate_state(mixed_pool(entropy_words(seed)));
    // pcg_setseq_128_srandom_r(initstate = v0:v1, initseq = v2:v3)
    inc_hi_ = (v[2] << 1) | (v[3] >> 63);
    // The low bit set to 1 keeps the increment odd, which the full period needs.
    inc_lo_ = (v[3] << 1) | 1u;
    state_hi_ = 0;
    state_lo_ = 0;
    // From a zero state this step just leaves the increment as the state.
    step();
    add128(state_hi_, state_lo_, v[0], v[1]);
    step();
}

std::uint64_t Rng::next_u64() noexcept {
    step();
    // The top six state bits give a rotation of 0 to 63.
    return rotr64(state_hi_ ^ state_lo_, static_cast<unsigned>(state_hi_ >> 58));
}

// 53 bits fit a double exactly, and the largest result is 1 - 2^-53, so 1.0 is not reached.
double Rng::uniform() noexcept { return static_cast<double>(next_u64() >> 11) * (1.0 / 9007199254740992.0); }

}  // namespace velkin::core
