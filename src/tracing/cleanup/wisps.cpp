#include "tracing/cleanup/wisps.h"

#include <algorithm>
#include <cmath>
#include <vector>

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
    InkColours(const LabelImage& lbl, const ImageF& rgb, int n)
        : sums_(label_rgb_sums(lbl, rgb, n)), lab_((std::size_t)n), known_((std::size_t)n, 0) {}

    const Lab64& get(std::int32_t j) {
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
    std::vector<RgbSum> sums_;
    std::vector<Lab64> lab_;
    std::vector<char> known_;
};

double distance(const Lab64& a, const Lab64& b) { return delta_e(a, b); }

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
    const std::size_t n = (std::size_t)n_labels;
    auto in_range = [&](std::int32_t v) { return v >= 0 && v < n_labels; };

    InkColours colours(lbl, rgb, n_labels);
    bool any_change = false;
    std::vector<char> has_body(n), on_ring(n);
    std::vector<std::int32_t> cands;

    // Solid bodies of every ink, refreshed around the moves of each
    // iteration: always the openings of the current label image.
    BodyMap body = solid_bodies(lbl, n_labels, disk);
    DirtyTiles dirty(h, w, 2 * (disk.height() / 2));
    LabelImage before, loose;
    Mask island;
    for (int iter = 0; iter < std::max(1, passes); ++iter) {
        if (iter > 0) dirty.refresh(lbl, n_labels, disk, body);
        long long thin_count = 0;
        for (std::size_t p = 0; p < lbl.size(); ++p) thin_count += (in_range(lbl[p]) && body[p] < 0) ? 1 : 0;
        if (thin_count == 0) break;
        before = lbl;  // reuses the buffer after the first iteration

        // Dirt islands: whole components of at most dirt_px pixels.
        if (dirt_px > 0.0) {
            const Components whole = label_components(before, n_labels);
            if (island.empty()) island = Mask(h, w);
            for (std::size_t p = 0; p < before.size(); ++p) {
                const int c = whole.id[p];
                island[p] = (c > 0 && (double)whole.size[(std::size_t)c - 1] <= dirt_px) ? 1 : 0;
            }
        }
        // Pieces: components of each ink's loose pixels (thin parts and
        // islands); every other pixel is -1.
        if (loose.empty()) loose = LabelImage(h, w);
        for (std::size_t p = 0; p < before.size(); ++p) {
            const std::int32_t v = before[p];
            loose[p] = (in_range(v) && (body[p] < 0 || (!island.empty() && island[p]))) ? v : -1;
        }
        const Components pieces = label_components(loose, n_labels);

        bool moved = false;
        for (int id : components_by_label(pieces)) {
            const std::int32_t k = pieces.label[(std::size_t)id - 1];
            const long long size = pieces.size[(std::size_t)id - 1];
            const Box box = pieces.box[(std::size_t)id - 1].grown(1, h, w);
            Mask own(box.height(), box.width());
            bool whole = !island.empty();
            std::fill(has_body.begin(), has_body.end(), 0);
            for (int y = 0; y < box.height(); ++y) {
                const std::int32_t* cid = pieces.id.row(box.r0 + y) + box.c0;
                const std::int16_t* bd = body.row(box.r0 + y) + box.c0;
                const std::uint8_t* isl = island.empty() ? nullptr : island.row(box.r0 + y) + box.c0;
                std::uint8_t* o = own.row(y);
                for (int x = 0; x < box.width(); ++x) {
                    if (bd[x] >= 0) has_body[(std::size_t)bd[x]] = 1;
                    if (cid[x] != id) continue;
                    o[x] = 1;
                    if (!isl || !isl[x]) whole = false;
                }
            }
            // A short tail of its own ink's body stays.
            if (!whole && has_body[(std::size_t)k] && (double)size < tail_area) continue;
            const double thick = thickness(own);
            if (thick > min_thick && !whole) continue;

            const Mask ring = ring_of(own);
            long long ring_total = 0;
            std::fill(on_ring.begin(), on_ring.end(), 0);
            for (int y = 0; y < box.height(); ++y) {
                const std::uint8_t* rg = ring.row(y);
                const std::int32_t* b4 = before.row(box.r0 + y) + box.c0;
                for (int x = 0; x < box.width(); ++x) {
                    if (!rg[x]) continue;
                    ++ring_total;
                    if (in_range(b4[x])) on_ring[(std::size_t)b4[x]] = 1;
                }
            }
            cands.clear();
            for (std::size_t j = 0; j < n; ++j)
                if (on_ring[j] && (std::int32_t)j != k && has_body[j]) cands.push_back((std::int32_t)j);
            if (cands.empty()) continue;

            const RgbSum piece_sum = masked_rgb_sum(rgb, box, own);
            const Lab64 mine = to_lab64(piece_sum.lab());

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
                for (int y = 0; y < box.height(); ++y) {
                    const std::uint8_t* rg = ring.row(y);
                    const std::int32_t* b4 = before.row(box.r0 + y) + box.c0;
                    for (int x = 0; x < box.width(); ++x) along += (rg[x] && b4[x] == target) ? 1 : 0;
                }
                if ((double)along >= SLIVER_ALONG * (double)ring_total) {
                    bool any_other = false;
                    double far = 0.0;
                    for (std::size_t j = 0; j < n; ++j) {
                        if (!on_ring[j] || (std::int32_t)j == k || (std::int32_t)j == target) continue;
                        const double d = distance(colours.get((std::int32_t)j), mine);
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
            for (int y = 0; y < box.height(); ++y) {
                const std::uint8_t* o = own.row(y);
                std::int32_t* dst = lbl.row(box.r0 + y) + box.c0;
                for (int x = 0; x < box.width(); ++x)
                    if (o[x]) {
                        dst[x] = target;
                        dirty.touch(box.r0 + y, box.c0 + x);
                    }
            }
            colours.move(k, target, piece_sum);
            moved = true;
            any_change = true;
        }
        if (!moved) break;
    }
    return any_change;
}

}  // namespace velkin::tracing::cleanup
