// The all-labels component helpers against a plain per-ink labelling.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/parallel.h"
#include "core/random.h"
#include "raster/label.h"
#include "tracing/cleanup/common.h"

using namespace velkin;
using namespace velkin::tracing::cleanup;
using raster::Box;
using raster::Mask;

namespace {

// Components of every label 0 .. n - 1 found one ink at a time with
// raster::label (8-connected), then numbered in raster order of their first
// pixel across all inks.
Components reference(const LabelImage& lbl, int n) {
    const int h = lbl.height(), w = lbl.width();
    std::vector<raster::Labels> per_ink;
    for (int k = 0; k < n; ++k) {
        // One binary mask per ink keeps touching pieces of different inks apart, which a single
        // labelling of all non-negative pixels would join.
        Mask m(h, w);
        for (std::size_t p = 0; p < lbl.size(); ++p) m[p] = lbl[p] == k ? 1 : 0;
        per_ink.push_back(raster::label(m, raster::Connectivity::Eight));
    }
    Components out;
    out.id = raster::ImageI(h, w);
    // Keyed by ink and local number together, because the local numbers come from a separate
    // labelling for each ink and can repeat between inks.
    std::map<std::pair<int, int>, int> global;
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            const int v = lbl(r, c);
            if (v < 0 || v >= n) continue;
            const int local = per_ink[(std::size_t)v].labels(r, c);
            // Numbers start at 1, leaving 0 for pixels outside the label range. For a pair already
            // present, emplace inserts nothing and returns the existing entry, so the number given
            // at the first pixel in raster order stands.
            auto [it, fresh] = global.emplace(std::make_pair(v, local), out.count + 1);
            if (fresh) {
                ++out.count;
                out.label.push_back(v);
                out.size.push_back(0);
                out.box.push_back(Box{r, c, r + 1, c + 1});
            }
            const std::size_t g = (std::size_t)it->second - 1;
            out.id(r, c) = it->second;
            ++out.size[g];
            Box& b = out.box[g];
            // Boxes are half-open: a component with pixels (2, 5) and then (3, 4) starts as rows
            // 2-3, columns 5-6 and grows to rows 2-4, columns 4-6.
            b = Box{std::min(b.r0, r), std::min(b.c0, c), std::max(b.r1, r + 1), std::max(b.c1, c + 1)};
        }
    return out;
}

// The two ASSERT checks leave only this function, not the calling test. The one on the box count
// has to come before the loop, which indexes both vectors.
void expect_same(const Components& got, const Components& want) {
    ASSERT_EQ(got.count, want.count);
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.label, want.label);
    EXPECT_EQ(got.size, want.size);
    ASSERT_EQ(got.box.size(), want.box.size());
    for (std::size_t c = 0; c < want.box.size(); ++c) {
        EXPECT_EQ(got.box[c].r0, want.box[c].r0) << c;
        EXPECT_EQ(got.box[c].c0, want.box[c].c0) << c;
        EXPECT_EQ(got.box[c].r1, want.box[c].r1) << c;
        EXPECT_EQ(got.box[c].c1, want.box[c].c1) << c;
    }
}

struct Case {
    int h, w, values;  // labels drawn from -1 .. values - 2 (n_labels = values - 2 leaves some out)
    int n_labels;
    double blob;  // chance a pixel copies its upper or left neighbour (larger pieces)
};

// Pixels are filled in raster order, so the upper and left neighbours already hold their labels
// when copied. The same case and seed give the same image.
LabelImage random_labels(const Case& cs, std::uint64_t seed) {
    core::Rng rng(seed);
    LabelImage lbl(cs.h, cs.w);
    for (int r = 0; r < cs.h; ++r)
        for (int c = 0; c < cs.w; ++c) {
            if (rng.uniform() < cs.blob && (r > 0 || c > 0)) {
                // In the first row only the left neighbour exists, in the first column only the
                // upper one. Elsewhere a second draw picks between them; the top left pixel never
                // gets here.
                const bool up = r > 0 && (c == 0 || rng.uniform() < 0.5);
                lbl(r, c) = up ? lbl(r - 1, c) : lbl(r, c - 1);
                continue;
            }
            // With values = 4, a draw of 0.8 gives 3.2, truncated to 3, so label 2; a draw below
            // 0.25 gives -1.
            lbl(r, c) = (int)(rng.uniform() * cs.values) - 1;
        }
    return lbl;
}

// Restores the previous budget in its destructor, so it is put back even when a failed ASSERT
// returns from the test early. Copying is deleted because a copy would restore the budget a second
// time.
class ThreadBudget {
public:
    explicit ThreadBudget(int n) : old_(core::thread_budget()) { core::set_thread_budget(n); }
    ~ThreadBudget() { core::set_thread_budget(old_); }
    ThreadBudget(const ThreadBudget&) = delete;
    ThreadBudget& operator=(const ThreadBudget&) = delete;

private:
    int old_;
};

// The 64 x 48 case draws labels up to 4 with n_labels 4, so label 4 must be ignored. Where values
// equals n_labels, the highest label never occurs and must yield no component.
const Case CASES[] = {
    {1, 1, 3, 2, 0.0},     {1, 40, 3, 2, 0.3},    {37, 1, 4, 3, 0.3},  {9, 11, 4, 3, 0.0},
    {23, 31, 5, 5, 0.6},   {64, 48, 6, 4, 0.8},   {97, 130, 4, 3, 0.9}, {150, 70, 9, 9, 0.5},
};
const int BUDGETS[] = {1, 3, 8};

}  // namespace

TEST(ComponentHelpers, MatchPerInkLabellingAtEveryThreadBudget) {
    for (int budget : BUDGETS) {
        ThreadBudget tb(budget);
        Components reused;  // kept across cases and shapes
        for (std::size_t ci = 0; ci < std::size(CASES); ++ci) {
            const Case& cs = CASES[ci];
            SCOPED_TRACE(testing::Message() << "case " << ci << ", threads " << budget);
            // The seed depends on the case alone, so every budget is tested on the same images.
            const LabelImage lbl = random_labels(cs, 1000 + ci);
            const Components want = reference(lbl, cs.n_labels);

            expect_same(label_components(lbl, cs.n_labels), want);
            // The output still holds the previous case's result here, so counts, lists or ids left
            // over from it would show up as a mismatch.
            label_components(lbl, cs.n_labels, reused);
            expect_same(reused, want);
            label_components(lbl, cs.n_labels, reused);  // same shape: the id image is reused
            expect_same(reused, want);

            // Small components: a mask of those of at most max_size pixels.
            for (double max_size : {0.0, 1.0, 2.5, 7.0, 1e9}) {
                Mask small(2, 2, 1, 1);  // another shape: replaced
                mark_small_components(lbl, cs.n_labels, max_size, small);
                Mask expect(lbl.height(), lbl.width());
                for (std::size_t p = 0; p < lbl.size(); ++p) {
                    const int id = want.id[p];
                    // The id test comes first because id 0 would index before the start of the
                    // sizes. The limit is inclusive: 2.5 marks components of one or two pixels,
                    // and 0 marks none.
                    expect[p] = id > 0 && (double)want.size[(std::size_t)id - 1] <= max_size ? 1 : 0;
                }
                EXPECT_EQ(small, expect) << "max_size " << max_size;
            }

            // Fewer than `below` pixels, ordered by label then number, with
            // their row runs in raster order.
            for (long long below : {1LL, 2LL, 6LL, 1000000LL}) {
                std::vector<SmallComponent> got;
                small_components(lbl, cs.n_labels, below, got);
                std::vector<int> order;
                for (int c = 1; c <= want.count; ++c)
                    if (want.size[(std::size_t)c - 1] < below) order.push_back(c);
                // Stability keeps components of one label in ascending number: labels 1, 0, 1 for
                // components 1, 2, 3 give the order 2, 1, 3.
                std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
                    return want.label[(std::size_t)a - 1] < want.label[(std::size_t)b - 1];
                });
                ASSERT_EQ(got.size(), order.size()) << "below " << below;
                for (std::size_t q = 0; q < order.size(); ++q) {
                    const std::size_t c = (std::size_t)order[q] - 1;
                    EXPECT_EQ(got[q].label, want.label[c]);
                    EXPECT_EQ(got[q].size, want.size[c]);
                    EXPECT_EQ(got[q].box.r0, want.box[c].r0);
                    EXPECT_EQ(got[q].box.c1, want.box[c].c1);
                    std::vector<ComponentRun> runs;
                    for (int r = 0; r < lbl.height(); ++r)
                        for (int x = 0; x < lbl.width(); ++x) {
                            if (want.id(r, x) != order[q]) continue;
                            // A run grows only while the next pixel is in the same row and
                            // directly adjacent. Columns 2, 3 and 5 of a row become the runs 2-4
                            // and 5-6, ends exclusive.
                            if (!runs.empty() && runs.back().r == r && runs.back().c1 == x)
                                ++runs.back().c1;
                            else
                                runs.push_back(ComponentRun{r, x, x + 1});
                        }
                    ASSERT_EQ(got[q].runs.size(), runs.size());
                    for (std::size_t k = 0; k < runs.size(); ++k) {
                        EXPECT_EQ(got[q].runs[k].r, runs[k].r);
                        EXPECT_EQ(got[q].runs[k].c0, runs[k].c0);
                        EXPECT_EQ(got[q].runs[k].c1, runs[k].c1);
                    }
                }
                std::vector<int> filtered;
                // Dropping the large components from the full by-label list must leave the same
                // sequence as sorting the small ones.
                for (int c : components_by_label(want))
                    if (want.size[(std::size_t)c - 1] < below) filtered.push_back(c);
                EXPECT_EQ(filtered, order);
            }

            // Loose pixels: those off the body map, or on the island mask.
            core::Rng rng(77 + ci);
            BodyMap body(lbl.height(), lbl.width(), 1, std::int16_t{-1});
            Mask island(lbl.height(), lbl.width());
            for (std::size_t p = 0; p < lbl.size(); ++p) {
                // Clamping gives transparent pixels body value 0, so every pixel chosen here
                // counts as on the body; the others keep -1.
                if (rng.uniform() < 0.5) body[p] = (std::int16_t)std::max(lbl[p], 0);
                island[p] = rng.uniform() < 0.2 ? 1 : 0;
            }
            for (const Mask* isl : {(const Mask*)nullptr, (const Mask*)&island}) {
                LabelImage kept(lbl.height(), lbl.width());
                for (std::size_t p = 0; p < lbl.size(); ++p) {
                    const bool loose = body[p] < 0 || (isl && (*isl)[p]);
                    // Everything not loose becomes -1 before the reference labelling, so a
                    // component cut in two by body pixels is expected as two components.
                    kept[p] = lbl[p] >= 0 && lbl[p] < cs.n_labels && loose ? lbl[p] : -1;
                }
                Components loose;
                label_loose_components(lbl, cs.n_labels, body, isl, loose);
                expect_same(loose, reference(kept, cs.n_labels));
            }
        }
    }
}

TEST(ComponentHelpers, LooseComponentsRejectAMismatchedShape) {
    const LabelImage lbl(4, 5);
    Components out;
    EXPECT_THROW(label_loose_components(lbl, 1, BodyMap(4, 4), nullptr, out), core::ValueError);
    // The body map now matches the labels, leaving the island's extra row as the only mismatch;
    // the check above differs in columns instead.
    const Mask island(5, 5);
    EXPECT_THROW(label_loose_components(lbl, 1, BodyMap(4, 5), &island, out), core::ValueError);
}
