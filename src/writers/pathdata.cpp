/*
 * Turns subpaths with floating-point coordinates into relative commands in whole hundredths and
 * decides whether the result encloses any area. _commands rounds every absolute point with _q and
 * only then takes differences, so rounding errors do not add up along a path. _draws works on
 * those integers alone. Products are formed in 128 bits or more to stay exact; only the tolerance
 * in _collinear passes through a double.
 */
#include "writers/pathdata.h"

#include <bit>
#include <cmath>

#include "core/format.h"

namespace velkin::writers {

namespace {

using i128 = __int128;
using u128 = unsigned __int128;

std::uint64_t lo64(u128 v) { return static_cast<std::uint64_t>(v); }
std::uint64_t hi64(u128 v) { return static_cast<std::uint64_t>(v >> 64); }

// The exact product a * b (each below 2^128) rounded once, to nearest with
// ties to even, to a double.
double product_to_double(u128 a, u128 b) {
    // Long multiplication in 64-bit halves; r receives the product with its lowest word first.
    // Each t adds at most four 64-bit values, so it cannot overflow.
    const u128 p00 = static_cast<u128>(lo64(a)) * lo64(b);
    const u128 p01 = static_cast<u128>(lo64(a)) * hi64(b);
    const u128 p10 = static_cast<u128>(hi64(a)) * lo64(b);
    const u128 p11 = static_cast<u128>(hi64(a)) * hi64(b);
    std::uint64_t r[4];
    u128 t = p00;
    r[0] = lo64(t);
    t = static_cast<u128>(hi64(t)) + lo64(p01) + lo64(p10);
    r[1] = lo64(t);
    t = static_cast<u128>(hi64(t)) + hi64(p01) + hi64(p10) + lo64(p11);
    r[2] = lo64(t);
    t = static_cast<u128>(hi64(t)) + hi64(p11);
    r[3] = lo64(t);

    int top = 3;
    while (top > 0 && r[top] == 0) --top;
    if (top == 0) return static_cast<double>(r[0]);  // exact hardware rounding
    // Take the 64 leading bits; any bit below them only matters as a sticky
    // bit, which can sit in bit 0 because 64 bits leave 11 below the double's
    // 53 (rounding a 64-bit integer to a double is correctly rounded).
    const int lz = std::countl_zero(r[top]);
    // For the product 2^64, r[1] is 1, so lz is 63, m is 2^63 and shift is 1.
    const int shift = 64 * top - lz;  // value = m * 2^shift + rest
    std::uint64_t m;
    bool sticky = false;
    // Handled apart because the other branch would shift by 64 bits, which is undefined.
    if (lz == 0) {
        m = r[top];
        for (int i = 0; i < top; ++i) sticky |= r[i] != 0;
    } else {
        m = (r[top] << lz) | (r[top - 1] >> (64 - lz));
        sticky = (r[top - 1] << lz) != 0;
        for (int i = 0; i < top - 1; ++i) sticky |= r[i] != 0;
    }
    // Without this bit, a value just above the midpoint of two doubles would look like a tie and
    // could round down.
    if (sticky) m |= 1;
    return std::ldexp(static_cast<double>(m), shift);
}

// Exact |p - q| for two values of magnitude at most 2^126.
u128 abs_diff(i128 p, i128 q) {
    // Converts before subtracting: the signed difference could overflow, while the unsigned one
    // wraps to the right result.
    return p >= q ? static_cast<u128>(p) - static_cast<u128>(q) : static_cast<u128>(q) - static_cast<u128>(p);
}

// A signed sum wider than 128 bits: value = hi * 2^128 + lo.
struct WideSum {
    std::int64_t hi = 0;
    u128 lo = 0;

    void add(i128 t) {
        const u128 ut = static_cast<u128>(t);
        const u128 nl = lo + ut;
        // A wrapped sum carries into hi. A negative t enters as t + 2^128, which the next line
        // takes back: lo = 5 plus -3 wraps to 2, and the two steps on hi cancel.
        if (nl < lo) ++hi;
        if (t < 0) --hi;
        lo = nl;
    }
    void sub(i128 t) {
        const u128 ut = static_cast<u128>(t);
        // The mirror image of add: a borrow lowers hi, and a negative t raises it again.
        if (lo < ut) --hi;
        if (t < 0) ++hi;
        lo -= ut;
    }
    bool is_zero() const { return hi == 0 && lo == 0; }
};

[[noreturn]] void too_large() {
    throw OverflowError("path positions too large for the exact area test");
}

PathCommand make(char letter, std::initializer_list<std::int64_t> vals) {
    PathCommand c;
    c.letter = letter;
    c.count = static_cast<std::uint8_t>(vals.size());
    int i = 0;
    for (std::int64_t v : vals) c.values[i++] = v;
    return c;
}

}  // namespace

std::int64_t _q(double v) {
    const double p = v * 100.0;
    // Tested after scaling, since a large finite v can become infinite when multiplied by 100.
    if (std::isnan(p)) throw core::ValueError("cannot convert float NaN to integer");
    if (std::isinf(p)) throw OverflowError("cannot convert float infinity to integer");
    // Ties go to the even neighbour in the default rounding mode: 0.125 becomes 12, not 13.
    const double r = std::nearbyint(p);
    // The range is checked before the cast, which would be undefined for a value the integer
    // cannot hold.
    if (!(std::fabs(r) < static_cast<double>(Q_LIMIT))) {
        throw OverflowError("coordinate " + core::format_repr(v) + " is out of range");
    }
    return static_cast<std::int64_t>(r);
}

bool _collinear(std::array<std::int64_t, 2> a, std::array<std::int64_t, 2> b) {
    const i128 xx = static_cast<i128>(a[0]) * b[0];
    const i128 yy = static_cast<i128>(a[1]) * b[1];
    // Turns of 90 degrees or more never merge, so a line running back on itself keeps its turning
    // point. Comparing with -yy avoids a sum that could overflow.
    if (xx <= -yy) return false;  // dot product <= 0
    const u128 cross = abs_diff(static_cast<i128>(a[0]) * b[1], static_cast<i128>(a[1]) * b[0]);
    const u128 la = static_cast<u128>(static_cast<i128>(a[0]) * a[0]) + static_cast<u128>(static_cast<i128>(a[1]) * a[1]);
    const u128 lb = static_cast<u128>(static_cast<i128>(b[0]) * b[0]) + static_cast<u128>(static_cast<i128>(b[1]) * b[1]);
    // Accepts a sine of at most 0.002 between the directions. For (1000, 1000) and (1000, 1001)
    // the cross product 1000 is under a bound of about 4002; for (1000, 1010) it is 10000 and
    // fails.
    const double bound = 0.002 * std::sqrt(product_to_double(la, lb));
    // |cross| is an integer: |cross| <= bound exactly when |cross| <= floor(bound).
    if (bound >= 0x1p128) return true;
    return cross <= static_cast<u128>(std::floor(bound));
}

void _commands(const Point& start, std::span<const Segment> segs, CommandList& out) {
    out.clear();
    out.reserve(segs.size() + 2);
    std::int64_t cx = _q(start.x);
    std::int64_t cy = _q(start.y);
    out.push_back(make('M', {cx, cy}));

    for (const Segment& seg : segs) {
        if (seg.count > Segment::MAX_POINTS) {
            throw core::ValueError("segment holds " + std::to_string(seg.count) + " points, at most 3 are possible");
        }
        if (seg.kind == 'C') {
            if (seg.count != 3) {
                throw core::ValueError("a cubic segment needs 3 points, got " + std::to_string(seg.count));
            }
            const std::int64_t x1 = _q(seg.pts[0].x), y1 = _q(seg.pts[0].y);
            const std::int64_t x2 = _q(seg.pts[1].x), y2 = _q(seg.pts[1].y);
            const std::int64_t ex = _q(seg.pts[2].x), ey = _q(seg.pts[2].y);
            // All three points are relative to the position before the segment, not to one
            // another.
            PathCommand c = make('c', {x1 - cx, y1 - cy, x2 - cx, y2 - cy, ex - cx, ey - cy});
            bool any = false;
            for (int i = 0; i < 6; ++i) any |= c.values[i] != 0;
            // A curve whose points all round to the current position is dropped.
            if (any) out.push_back(c);
            cx = ex;
            cy = ey;
            continue;
        }
        for (int k = 0; k < seg.count; ++k) {
            const std::int64_t px = _q(seg.pts[k].x);
            const std::int64_t py = _q(seg.pts[k].y);
            const std::int64_t dx = px - cx;
            const std::int64_t dy = py - cy;
            cx = px;
            cy = py;
            if (dx == 0 && dy == 0) continue;
            // Never empty, as 'M' is already there. The reference is not used after a push_back,
            // which may move the elements.
            PathCommand& last = out.back();
            if (dy == 0) {
                // Only steps in the same direction join: h 300 and h 200 become h 500, but h 300
                // and h -100 stay apart.
                if (last.letter == 'h' && (last.values[0] > 0) == (dx > 0)) {
                    last.values[0] += dx;
                } else {
                    out.push_back(make('h', {dx}));
                }
            } else if (dx == 0) {
                if (last.letter == 'v' && (last.values[0] > 0) == (dy > 0)) {
                    last.values[0] += dy;
                } else {
                    out.push_back(make('v', {dy}));
                }
            } else if (last.letter == 'l' && _collinear({last.values[0], last.values[1]}, {dx, dy})) {
                last.values[0] += dx;
                last.values[1] += dy;
            } else {
                out.push_back(make('l', {dx, dy}));
            }
        }
    }
    out.push_back(make('z', {}));
}

CommandList _commands(const Point& start, std::span<const Segment> segs) {
    CommandList out;
    _commands(start, segs, out);
    return out;
}

bool _draws(std::span<const PathCommand> cmds) {
    // Only 'M' and 'z' are left, so there is no segment at all.
    if (cmds.size() <= 2) return false;
    for (const PathCommand& c : cmds)
        if (c.letter == 'c') return true;
    // Twice the signed area of the line polygon, from the "M" point as origin.
    i128 x = 0, y = 0;
    // Sums x * dy - y * dx over the edges. The closing edge needs no term because it ends at the
    // origin. h 100, v 100 gives 10000 and draws; h 100, h -100 gives 0 and does not.
    WideSum acc;
    for (std::size_t i = 1; i + 1 < cmds.size(); ++i) {
        const PathCommand& c = cmds[i];
        i128 dx = 0, dy = 0;
        if (c.letter == 'h' && c.count == 1) {
            dx = c.values[0];
        } else if (c.letter == 'v' && c.count == 1) {
            dy = c.values[0];
        } else if (c.count == 2) {
            dx = c.values[0];
            dy = c.values[1];
        } else {
            throw core::ValueError(std::string("command '") + c.letter + "' with " + std::to_string(c.count) +
                                   " values in a line polygon");
        }
        i128 p = 0, q = 0;
        // Overflow raises an error instead of wrapping, since a wrapped product could turn a real
        // area into zero or the reverse.
        if (__builtin_mul_overflow(x, dy, &p) || __builtin_mul_overflow(y, dx, &q)) too_large();
        // Added one by one because p - q itself may not fit in 128 bits.
        acc.add(p);
        acc.sub(q);
        if (__builtin_add_overflow(x, dx, &x) || __builtin_add_overflow(y, dy, &y)) too_large();
    }
    return !acc.is_zero();
}

bool drawable(const Point& start, std::span<const Segment> segs) {
    // The test sees the rounded points, so a shape of straight lines that collapses onto one
    // hundredth does not count as drawable.
    return _draws(_commands(start, segs));
}

}  // namespace velkin::writers
