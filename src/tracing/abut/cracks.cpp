#include "tracing/abut/cracks.h"

#include <array>
#include <cstddef>

#include "core/errors.h"

namespace velkin::tracing::abut {

namespace {

// Crack states: no crack, a crack not yet walked, a walked crack.
constexpr std::uint8_t NONE = 0;
constexpr std::uint8_t FREE = 1;
constexpr std::uint8_t WALKED = 2;

// Up to four direction letters, in the order they were found.
struct Dirs {
    std::array<char, 4> d{};
    int n = 0;
    void push(char c) { d[n++] = c; }
    bool has(char c) const {
        for (int i = 0; i < n; ++i)
            if (d[i] == c) return true;
        return false;
    }
};

struct Walked {
    contour::PointChain points;
    std::int64_t left = OUT;
    std::int64_t right = OUT;
};

// The crack grids of one map. hor is (H + 1) x W: hor(y, x) is the crack
// from vertex (y, x) to (y, x + 1). ver is H x (W + 1): ver(y, x) runs from
// vertex (y, x) to (y + 1, x). deg is (H + 1) x (W + 1).
class Cracks {
public:
    explicit Cracks(const RegionIdMap& rid) : rid_(rid), H_(rid.height()), W_(rid.width()) {
        const std::size_t H = H_, W = W_;
        hor_.assign((H + 1) * W, NONE);
        ver_.assign(H * (W + 1), NONE);
        deg_.assign((H + 1) * (W + 1), 0);
        for (int y = 0; y <= H_; ++y)
            for (int x = 0; x < W_; ++x)
                if (label(y - 1, x) != label(y, x)) {
                    hor_[hi(y, x)] = FREE;
                    ++deg_[di(y, x)];
                    ++deg_[di(y, x + 1)];
                }
        for (int y = 0; y < H_; ++y)
            for (int x = 0; x <= W_; ++x)
                if (label(y, x - 1) != label(y, x)) {
                    ver_[vi(y, x)] = FREE;
                    ++deg_[di(y, x)];
                    ++deg_[di(y + 1, x)];
                }
    }

    int H() const { return H_; }
    int W() const { return W_; }
    int deg(int y, int x) const { return deg_[di(y, x)]; }
    std::vector<std::uint8_t>& hor() { return hor_; }
    std::vector<std::uint8_t>& ver() { return ver_; }

    // The id of pixel (y, x); everything outside the picture is OUT.
    std::int64_t label(int y, int x) const {
        if (y < 0 || y >= H_ || x < 0 || x >= W_) return OUT;
        return rid_(y, x);
    }

    // Walks the crack leaving (y, x) towards d, marks it and moves there;
    // left and right get the ids on the two sides of that crack.
    void step(int& y, int& x, char d, std::int64_t& left, std::int64_t& right) {
        switch (d) {
            case 'E':
                hor_[hi(y, x)] = WALKED;
                left = label(y - 1, x);
                right = label(y, x);
                x += 1;
                break;
            case 'W':
                hor_[hi(y, x - 1)] = WALKED;
                left = label(y, x - 1);
                right = label(y - 1, x - 1);
                x -= 1;
                break;
            case 'S':
                ver_[vi(y, x)] = WALKED;
                left = label(y, x);
                right = label(y, x - 1);
                y += 1;
                break;
            default:  // 'N'
                ver_[vi(y - 1, x)] = WALKED;
                left = label(y - 1, x - 1);
                right = label(y - 1, x);
                y -= 1;
                break;
        }
    }

    // The cracks at vertex (y, x) not yet walked, in the order E, W, S, N.
    Dirs free(int y, int x) const {
        Dirs out;
        if (x < W_ && hor_[hi(y, x)] == FREE) out.push('E');
        if (x > 0 && hor_[hi(y, x - 1)] == FREE) out.push('W');
        if (y < H_ && ver_[vi(y, x)] == FREE) out.push('S');
        if (y > 0 && ver_[vi(y - 1, x)] == FREE) out.push('N');
        return out;
    }

    // One chain whose first crack leaves (y, x) towards d: on through
    // vertices of degree 2 until a junction, or until a loop is back at
    // its start with no free crack left.
    Walked walk(int y, int x, char d) {
        Walked w;
        w.points.push_back(Point{double(x), double(y)});
        step(y, x, d, w.left, w.right);
        w.points.push_back(Point{double(x), double(y)});
        std::int64_t l = 0, r = 0;
        while (deg(y, x) == 2) {
            const Dirs nxt = free(y, x);
            if (nxt.n == 0) break;
            step(y, x, nxt.d[0], l, r);
            w.points.push_back(Point{double(x), double(y)});
        }
        return w;
    }

    std::size_t hi(int y, int x) const { return std::size_t(y) * W_ + x; }
    std::size_t vi(int y, int x) const { return std::size_t(y) * (W_ + 1) + x; }
    std::size_t di(int y, int x) const { return std::size_t(y) * (W_ + 1) + x; }

private:
    const RegionIdMap& rid_;
    int H_, W_;
    std::vector<std::uint8_t> hor_, ver_, deg_;
};

}  // namespace

std::vector<CrackChain> crack_chains(const RegionIdMap& rid) {
    if (rid.channels() != 1) throw core::ValueError("the region-id map must be two-dimensional");
    std::vector<CrackChain> chains;
    if (rid.height() == 0 || rid.width() == 0) return chains;
    Cracks g(rid);
    const int H = g.H(), W = g.W();

    // Chains between junctions. A crack listed at first may have been
    // walked since by a chain that came back into the same junction.
    for (int y = 0; y <= H; ++y)
        for (int x = 0; x <= W; ++x) {
            if (g.deg(y, x) < 3) continue;
            const Dirs first = g.free(y, x);
            for (int k = 0; k < first.n; ++k) {
                if (!g.free(y, x).has(first.d[k])) continue;
                Walked w = g.walk(y, x, first.d[k]);
                chains.push_back(CrackChain{std::move(w.points), w.left, w.right, false});
            }
        }

    // Closed loops, from the first free crack in row-major order. Cracks
    // are only ever marked, never freed, so each search resumes where the
    // previous one found its start.
    auto loops = [&](std::vector<std::uint8_t>& mask, int cols, char d) {
        for (std::size_t pos = 0; pos < mask.size(); ++pos) {
            if (mask[pos] != FREE) continue;
            const int y = int(pos / cols), x = int(pos % cols);
            Walked w = g.walk(y, x, d);
            if (w.points.size() > 1 && w.points.front() == w.points.back()) w.points.pop_back();
            chains.push_back(CrackChain{std::move(w.points), w.left, w.right, true});
        }
    };
    loops(g.hor(), W, 'E');
    loops(g.ver(), W + 1, 'S');
    return chains;
}

}  // namespace velkin::tracing::abut
