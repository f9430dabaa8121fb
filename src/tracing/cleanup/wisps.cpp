#include "tracing/cleanup/wisps.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/parallel.h"
#include "raster/morphology.h"
#include "tracing/constants.h"

namespace velkin::tracing::cleanup {

using raster::Box;
using raster::ImageF;
using raster::Mask;

namespace {

// Ink colours read from the label image at their first use; the running
// sums follow every move, so a first use late in the call sees the moves
// made before it.
class InkColours {
public:
    // The sums are taken at the first get(): no piece moves before a colour
    // is asked for, so they are those of the label image the call began with.
    InkColours(const LabelImage& lbl, const ImageF& rgb, int n)
        : lbl_(lbl), rgb_(rgb), n_(n), lab_((std::size_t)n), known_((std::size_t)n, 0) {}

    const Lab64& get(std::int32_t j) {
        if (!summed_) {
            sums_ = label_rgb_sums(lbl_, rgb_, n_);
            summed_ = true;
        }
        const std::size_t k = (std::size_t)j;
        if (!known_[k]) {
            lab_[k] = to_lab64(sums_[k].lab());  // (0, 0, 0) for an ink without pixels
            known_[k] = 1;
        }
        return lab_[k];
    }
    void move(std::int32_t from, std::int32_t to, const RgbSum& piece) {
        sums_[(std::size_t)from].sub(piece);
        sums_[(std::size_t)to].add(piece);
    }

private:
    const LabelImage& lbl_;
    const ImageF& rgb_;
    int n_;
    bool summed_ = false;
    std::vector<RgbSum> sums_;
    std::vector<Lab64> lab_;
    std::vector<char> known_;
};

double distance(const Lab64& a, const Lab64& b) { return delta_e(a, b); }

// What a piece of one iteration offers to the choice of its target, read
// from the labels, bodies and islands as the iteration found them (they do
// not change while its pieces move), so every piece can be measured on its
// own thread; only the choice, which reads the running ink colours, and the
// move run in collection order.
struct PieceFacts {
    bool stays = true;  // left alone whatever the colours say
    bool whole = false;
    double thick = 0.0;
    long long ring_total = 0;
    std::vector<std::int32_t> cands;                          // ascending
    std::vector<std::pair<std::int32_t, long long>> on_ring;  // ascending ink, ring pixels of it
    RgbSum sum;
    Lab64 mine{0.0, 0.0, 0.0};
};

struct PieceScratch {
    std::vector<char> has_body, on_ring;
    std::vector<long long> ring_count;
};

PieceFacts measure_piece(const SmallComponent& piece, const LabelImage& before, const BodyMap& body,
                         const Mask& island, const ImageF& rgb, int n_labels, double tail_area, double min_thick,
                         PieceScratch& sc) {
    PieceFacts f;
    const int h = before.height(), w = before.width();
    const std::size_t n = (std::size_t)n_labels;
    const std::int32_t k = piece.label;
    const long long size = piece.size;
    const Box box = piece.box.grown(1, h, w);
    Mask own(box.height(), box.width());
    bool whole = !island.empty();
    sc.has_body.assign(n, 0);
    for (int y = 0; y < box.height(); ++y) {
        const std::int16_t* bd = body.row(box.r0 + y) + box.c0;
        for (int x = 0; x < box.width(); ++x)
            if (bd[x] >= 0) sc.has_body[(std::size_t)bd[x]] = 1;
    }
    for (const ComponentRun& run : piece.runs) {
        std::fill(own.row(run.r - box.r0) + (run.c0 - box.c0), own.row(run.r - box.r0) + (run.c1 - box.c0), 1);
        if (!whole) continue;
        const std::uint8_t* isl = island.row(run.r);
        for (int x = run.c0; x < run.c1; ++x)
            if (!isl[x]) whole = false;
    }
    f.whole = whole;
    // A short tail of its own ink's body stays.
    if (!whole && sc.has_body[(std::size_t)k] && (double)size < tail_area) return f;
    f.thick = thickness(own);
    if (f.thick > min_thick && !whole) return f;

    const Mask ring = ring_of(own);
    sc.on_ring.assign(n, 0);
    sc.ring_count.assign(n, 0);
    for (int y = 0; y < box.height(); ++y) {
        const std::uint8_t* rg = ring.row(y);
        const std::int32_t* b4 = before.row(box.r0 + y) + box.c0;
        for (int x = 0; x < box.width(); ++x) {
            if (!rg[x]) continue;
            ++f.ring_total;
            const std::int32_t v = b4[x];
            if (v >= 0 && v < n_labels) {
                sc.on_ring[(std::size_t)v] = 1;
                ++sc.ring_count[(std::size_t)v];
            }
        }
    }
    for (std::size_t j = 0; j < n; ++j) {
        if (!sc.on_ring[j]) continue;
        f.on_ring.emplace_back((std::int32_t)j, sc.ring_count[j]);
        if ((std::int32_t)j != k && sc.has_body[j]) f.cands.push_back((std::int32_t)j);
    }
    if (f.cands.empty()) return f;
    f.sum = masked_rgb_sum(rgb, box, own);
    f.mine = to_lab64(f.sum.lab());
    f.stays = false;
    return f;
}

}  // namespace

bool remove_wisps(LabelImage& lbl, const ImageF& rgb, int n_labels, double min_thick, double max_de, double dirt_px,
                  int passes, double sliver_de, std::optional<double> blend_thick) {
    if (!(min_thick > 0.0) || n_labels < 2 || !(max_de > 0.0)) return false;
    if (rgb.height() != lbl.height() || rgb.width() != lbl.width() || rgb.channels() != 3)
        throw core::ValueError("colour picture must be H x W x 3 like the label image");

    const double r = std::max(1.0, min_thick / 2.0);
    const Mask disk = raster::structure_disk(r);
    const double tail_area = 4.0 * (2.0 * r + 1.0) * (2.0 * r + 1.0);
    const double blend_limit = blend_thick.value_or(std::max(2.0, min_thick / 1.5));
    const int h = lbl.height(), w = lbl.width();
    auto in_range = [&](std::int32_t v) { return v >= 0 && v < n_labels; };

    InkColours colours(lbl, rgb, n_labels);
    bool any_change = false;

    // Solid bodies of every ink, refreshed around the moves of each
    // iteration: always the openings of the current label image.
    BodyMap body = solid_bodies(lbl, n_labels, disk);
    DirtyTiles dirty(h, w, 2 * (disk.height() / 2));
    Mask island;
    std::vector<SmallComponent> pieces;
    const std::size_t n_px = lbl.size();
    constexpr std::size_t GRAIN = 1 << 16;
    for (int iter = 0; iter < std::max(1, passes); ++iter) {
        if (iter > 0) dirty.refresh(lbl, n_labels, disk, body);
        std::atomic<bool> any_thin{false};
        core::parallel_blocks(n_px, GRAIN, [&](std::size_t b, std::size_t e) {
            for (std::size_t p = b; p < e; ++p) {
                // Eight body pixels at a time.
                if (p + 8 <= e) {
                    std::uint64_t bw[2];
                    std::memcpy(bw, body.data() + p, sizeof bw);
                    if (((bw[0] | bw[1]) & 0x8000800080008000ull) == 0) {
                        p += 7;
                        continue;
                    }
                }
                if (in_range(lbl[p]) && body[p] < 0) {
                    any_thin.store(true, std::memory_order_relaxed);
                    return;
                }
            }
        });
        if (!any_thin.load()) break;
        // Until the first move of the iteration every reading below sees the
        // labels the iteration began with; the moves come after all of them.
        const LabelImage& before = lbl;

        // Dirt islands: whole components of at most dirt_px pixels.
        // The mask is made unset here: the marking writes all of it, side by
        // side.
        if (dirt_px > 0.0 && island.empty()) island = Mask(h, w, 1, raster::unfilled);
        if (dirt_px > 0.0) mark_small_components(before, n_labels, dirt_px, island);
        // Pieces: components of each ink's loose pixels (thin parts and
        // islands).
        loose_components(before, n_labels, body, island.empty() ? nullptr : &island, pieces);

        bool moved = false;
        std::vector<PieceFacts> facts(pieces.size());
        core::parallel_blocks(pieces.size(), 16, [&](std::size_t b0, std::size_t b1) {
            PieceScratch sc;
            for (std::size_t q = b0; q < b1; ++q)
                facts[q] = measure_piece(pieces[q], before, body, island, rgb, n_labels, tail_area, min_thick, sc);
        });
        for (std::size_t q = 0; q < pieces.size(); ++q) {
            PieceFacts& f = facts[q];
            if (f.stays) continue;
            const std::int32_t k = pieces[q].label;
            const std::vector<std::int32_t>& cands = f.cands;
            const Lab64& mine = f.mine;
            const double thick = f.thick;
            std::int32_t target = cands[0];
            double best = distance(colours.get(cands[0]), mine);
            for (std::size_t q = 1; q < cands.size(); ++q) {
                const double d = distance(colours.get(cands[q]), mine);
                if (d < best) {
                    best = d;
                    target = cands[q];
                }
            }

            double limit = max_de;
            if (sliver_de > max_de && thick <= min_thick) {
                long long along = 0;
                for (const auto& [j, cnt] : f.on_ring)
                    if (j == target) along = cnt;
                if ((double)along >= SLIVER_ALONG * (double)f.ring_total) {
                    bool any_other = false;
                    double far = 0.0;
                    for (const auto& [j, cnt] : f.on_ring) {
                        (void)cnt;
                        if (j == k || j == target) continue;
                        const double d = distance(colours.get(j), mine);
                        far = any_other ? std::max(far, d) : d;
                        any_other = true;
                    }
                    if (any_other && far >= SLIVER_EDGE_DE) limit = sliver_de;
                }
            }

            if (!(best <= limit)) {
                // Blend rule: the nearer end of the two-ink blend the colour lies on.
                if (thick > blend_limit || cands.size() < 2) continue;
                bool found = false;
                double best_pair = 0.0;
                std::int32_t pair_ink = -1;
                for (std::size_t a = 0; a < cands.size(); ++a) {
                    for (std::size_t b = a + 1; b < cands.size(); ++b) {
                        const Lab64& p0 = colours.get(cands[a]);
                        const Lab64& p1 = colours.get(cands[b]);
                        const double v0 = p1[0] - p0[0], v1 = p1[1] - p0[1], v2 = p1[2] - p0[2];
                        const double vv = v0 * v0 + v1 * v1 + v2 * v2;
                        if (vv < 1e-06) continue;
                        double t = ((mine[0] - p0[0]) * v0 + (mine[1] - p0[1]) * v1 + (mine[2] - p0[2]) * v2) / vv;
                        t = std::clamp(t, 0.0, 1.0);
                        const Lab64 q{p0[0] + t * v0, p0[1] + t * v1, p0[2] + t * v2};
                        const double d = distance(mine, q);
                        if (!found || d < best_pair) {
                            found = true;
                            best_pair = d;
                            pair_ink = t < 0.5 ? cands[a] : cands[b];
                        }
                    }
                }
                if (!found || best_pair > BLEND_DE) continue;
                target = pair_ink;
            }

            // Move the piece at once.
            for (const ComponentRun& run : pieces[q].runs) {
                std::int32_t* dst = lbl.row(run.r);
                for (int x = run.c0; x < run.c1; ++x) {
                    dst[x] = target;
                    dirty.touch(run.r, x);
                }
            }
            colours.move(k, target, f.sum);
            moved = true;
            any_change = true;
        }
        if (!moved) break;
    }
    return any_change;
}

}  // namespace velkin::tracing::cleanup
