/*
 * Scores each pixel colour in two passes that share one running best score per pixel. The first
 * pass measures the distance to single inks, the second the distance to the segments between pairs
 * of solid inks. Since both passes write to the same best, pick and blend arrays, a segment
 * replaces a single ink only by being strictly nearer.
 */
#include "tracing/cleanup/speck_targets.h"

#include <cmath>
#include <limits>

#include "core/errors.h"
#include "tracing/constants.h"

namespace velkin::tracing::cleanup {

namespace {

inline float norm3(float a, float b, float c) { return std::sqrt(a * a + b * b + c * c); }

}  // namespace

SpeckTargets _speck_targets(std::span<const Rgb> x, std::span<const Rgb> ref, std::span<const std::int32_t> inks,
                            std::span<const std::int32_t> solid, std::span<const long long> contact) {
    if (inks.empty()) throw core::ValueError("a speck needs at least one candidate ink");
    for (std::int32_t k : inks)
        if (k < 0 || (std::size_t)k >= ref.size()) throw core::ValueError("candidate ink outside the colour table");
    // Only solid inks index contact, so only they are checked against its size.
    for (std::int32_t k : solid)
        if (k < 0 || (std::size_t)k >= ref.size() || (std::size_t)k >= contact.size())
            throw core::ValueError("solid ink outside the colour or contact table");

    const std::size_t n = x.size();
    SpeckTargets out;
    // A pixel whose score never compares smaller, such as one with a NaN colour, keeps this first
    // ink.
    out.pick.assign(n, inks[0]);
    out.blend.assign(n, 0);
    std::vector<float> best(n, std::numeric_limits<float>::infinity());

    auto is_solid = [&](std::int32_t k) {
        for (std::int32_t s : solid)
            if (s == k) return true;
        return false;
    };

    // Single inks, ascending; an equal score keeps the earlier ink.
    const float margin = (float)SPECK_MARGIN;
    for (std::int32_t k : inks) {
        const Rgb& c = ref[(std::size_t)k];
        const float add = is_solid(k) ? 0.0f : margin;
        for (std::size_t p = 0; p < n; ++p) {
            const float s = norm3(x[p][0] - c[0], x[p][1] - c[1], x[p][2] - c[2]) + add;
            if (s < best[p]) {
                best[p] = s;
                out.pick[p] = k;
            }
        }
    }

    // Segments between two solid inks.
    for (std::size_t ia = 0; ia < solid.size(); ++ia) {
        for (std::size_t ib = ia + 1; ib < solid.size(); ++ib) {
            const std::int32_t a = solid[ia], b = solid[ib];
            const Rgb& pa = ref[(std::size_t)a];
            const Rgb& pb = ref[(std::size_t)b];
            const float v0 = pb[0] - pa[0], v1 = pb[1] - pa[1], v2 = pb[2] - pa[2];
            const float vv = v0 * v0 + v1 * v1 + v2 * v2;
            // Two inks of nearly the same colour span no usable segment, and vv divides below.
            if ((double)vv < 1e-6) continue;
            const long long ca = contact[(std::size_t)a], cb = contact[(std::size_t)b];
            // The smaller contact must hold its share of both: with 3 and 9, 3 is compared with
            // SPECK_SIDES * 12.
            const bool between = (double)std::min(ca, cb) >= SPECK_SIDES * (double)(ca + cb);
            const float half = 0.5f, tie = (float)SPECK_TIE;
            for (std::size_t p = 0; p < n; ++p) {
                const float d0 = x[p][0] - pa[0], d1 = x[p][1] - pa[1], d2 = x[p][2] - pa[2];
                const float t = (d0 * v0 + d1 * v1 + d2 * v2) / vv;
                // Clamped to t = 0 the point is ink a itself, whose score only equals the
                // single-ink one and so changes nothing.
                const float tc = std::clamp(t, 0.0f, 1.0f);
                const float q0 = pa[0] + tc * v0, q1 = pa[1] + tc * v1, q2 = pa[2] + tc * v2;
                const float s = norm3(x[p][0] - q0, x[p][1] - q1, x[p][2] - q2);
                if (s < best[p]) {
                    best[p] = s;
                    // From red 0 to 200, a pixel at 90 has t = 0.45 and takes a; exactly 0.5 takes
                    // b.
                    out.pick[p] = t < half ? a : b;
                    // Written on every win, so a nearer segment also clears the flag an earlier
                    // one set.
                    out.blend[p] = (between && std::fabs(t - half) < tie) ? 1 : 0;
                }
            }
        }
    }
    return out;
}

}  // namespace velkin::tracing::cleanup
