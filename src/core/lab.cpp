#include "core/lab.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/parallel.h"

namespace velkin::core {

namespace {

// The constants meet float32 data, so they are float32 themselves.
constexpr float SCALE = 255.0f;
constexpr float SRGB_THRESHOLD = 0.04045f;
constexpr float SRGB_LINEAR_DIV = 12.92f;
constexpr float SRGB_OFFSET = 0.055f;
constexpr float SRGB_SCALE = 1.055f;
constexpr float SRGB_GAMMA = 2.4f;
constexpr float M[3][3] = {
    {0.4124f, 0.3576f, 0.1805f},
    {0.2126f, 0.7152f, 0.0722f},
    {0.0193f, 0.1192f, 0.9505f},
};
constexpr float WHITE_X = 0.95047f;
constexpr float WHITE_Y = 1.0f;
constexpr float WHITE_Z = 1.08883f;
constexpr float F_THRESHOLD = 0.008856f;
constexpr float F_SLOPE = 7.787f;
constexpr float F_OFFSET = (float)0.13793103448275862;  // 16 / 116
constexpr float L_SCALE = 116.0f;
constexpr float L_OFFSET = 16.0f;
constexpr float A_SCALE = 500.0f;
constexpr float B_SCALE = 200.0f;

inline float linearise(float v) {
    const float c = v / SCALE;
    if (c > SRGB_THRESHOLD) return std::pow((c + SRGB_OFFSET) / SRGB_SCALE, SRGB_GAMMA);
    return c / SRGB_LINEAR_DIV;
}

inline float lab_f(float t) {
    if (t > F_THRESHOLD) return std::cbrt(t);
    return F_SLOPE * t + F_OFFSET;
}

// The rest of the conversion from the three linear channels.
inline void from_linear(float r, float g, float b, float* out) {
    const float x = (M[0][0] * r + M[0][1] * g) + M[0][2] * b;
    const float y = (M[1][0] * r + M[1][1] * g) + M[1][2] * b;
    const float z = (M[2][0] * r + M[2][1] * g) + M[2][2] * b;
    const float fx = lab_f(x / WHITE_X);
    const float fy = lab_f(y / WHITE_Y);
    const float fz = lab_f(z / WHITE_Z);
    out[0] = L_SCALE * fy - L_OFFSET;
    out[1] = A_SCALE * (fx - fy);
    out[2] = B_SCALE * (fy - fz);
}

inline void convert_one(const float* in, float* out) {
    from_linear(linearise(in[0]), linearise(in[1]), linearise(in[2]), out);
}

// Batches often repeat a channel value from one colour to the next (tables
// of colours vary one channel at a time): the last value of each channel
// and its linear value are kept, compared bit for bit.
struct TransferMemo {
    std::uint32_t bits[3] = {0, 0, 0};
    float linear[3] = {linearise(0.0f), linearise(0.0f), linearise(0.0f)};

    float operator()(int k, float v) {
        std::uint32_t b;
        std::memcpy(&b, &v, sizeof b);
        if (b != bits[k]) {
            bits[k] = b;
            linear[k] = linearise(v);
        }
        return linear[k];
    }
};

}  // namespace

Lab srgb_to_lab(float r, float g, float b) {
    const float in[3] = {r, g, b};
    Lab out;
    convert_one(in, out.data());
    return out;
}

float srgb_linearise(float v) { return linearise(v); }

Lab linear_to_lab(float r, float g, float b) {
    Lab out;
    from_linear(r, g, b, out.data());
    return out;
}

namespace {

constexpr std::size_t CONVERT_GRAIN = 16384;  // colours per parallel piece

void convert_run(const float* rgb, float* lab, std::size_t n) {
    float tmp[3];
    TransferMemo lin;
    for (std::size_t i = 0; i < n; ++i) {
        const float* c = rgb + 3 * i;
        from_linear(lin(0, c[0]), lin(1, c[1]), lin(2, c[2]), tmp);
        lab[3 * i] = tmp[0];
        lab[3 * i + 1] = tmp[1];
        lab[3 * i + 2] = tmp[2];
    }
}

}  // namespace

void srgb_to_lab(const float* rgb, float* lab, std::size_t n) {
    // Every colour is converted on its own (the memo only saves repeated
    // transfer values), so pieces of the batch may run side by side.
    if (n < 2 * CONVERT_GRAIN) return convert_run(rgb, lab, n);
    core::parallel_blocks(n, CONVERT_GRAIN,
                          [&](std::size_t i0, std::size_t i1) { convert_run(rgb + 3 * i0, lab + 3 * i0, i1 - i0); });
}

std::vector<Lab> srgb_to_lab(std::span<const Rgb> rgb) {
    std::vector<Lab> out(rgb.size());
    if (!rgb.empty()) srgb_to_lab(rgb.data()->data(), out.data()->data(), rgb.size());
    return out;
}

double delta_e(const Lab& a, const Lab& b) { return delta_e(to_lab64(a), to_lab64(b)); }

double delta_e(const Lab64& a, const Lab64& b) {
    const double d0 = a[0] - b[0], d1 = a[1] - b[1], d2 = a[2] - b[2];
    return std::sqrt(d0 * d0 + d1 * d1 + d2 * d2);
}

}  // namespace velkin::core
