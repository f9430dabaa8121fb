/*
 * Checks how _speck_targets picks an ink for each pixel colour from a list of candidates, and when
 * it flags the pixel as a blend of two inks. The table gives one pixel per case, so each rule
 * stands alone; the second test covers several pixels at once, no pixels, and bad ink lists.
 */
#include "tracing/cleanup/speck_targets.h"

#include <gtest/gtest.h>

#include "core/errors.h"

using namespace velkin::tracing::cleanup;
using velkin::tracing::Rgb;

namespace {

// Reference colours of labels 0..3.
const std::vector<Rgb> REF = {Rgb{0, 0, 0}, Rgb{0, 0, 0}, Rgb{100, 0, 0}, Rgb{100, 0, 0.0005f}};

// inks and solid list label numbers, while contact has one entry for each label in REF, so {0, 3,
// 1, 0} means 3 contacts with ink 1 and 1 with ink 2.
struct Case {
    const char* name;
    std::vector<std::int32_t> inks, solid;
    std::vector<long long> contact;  // per label
    Rgb pixel;
    std::int32_t pick;
    bool blend;
};

}  // namespace

TEST(SpeckTargets, Table) {
    // Neighbouring rows bracket a limit. With only ink 2 solid, red 45 still goes to it but red 35
    // goes to ink 1. Contacts of 3 to 1 still count as lying between two inks, 4 to 1 do not. In
    // the last row the two inks differ by just 0.0005, too little to place a pixel between them.
    const Case cases[] = {
        {"one candidate", {2}, {2}, {0, 0, 5, 0}, Rgb{0, 0, 0}, 2, false},
        {"no solid ink: plain nearest", {1, 2}, {}, {0, 0, 0, 0}, Rgb{60, 0, 0}, 2, false},
        {"margin on the non-solid ink", {1, 2}, {2}, {0, 0, 4, 0}, Rgb{45, 0, 0}, 2, false},
        {"margin lost to a far solid ink", {1, 2}, {2}, {0, 0, 4, 0}, Rgb{35, 0, 0}, 1, false},
        {"halfway on a balanced pair", {1, 2}, {1, 2}, {0, 3, 3, 0}, Rgb{50, 0, 0}, 2, true},
        {"off the segment, nearer it than to the ends", {1, 2}, {1, 2}, {0, 3, 3, 0}, Rgb{40, 30, 0}, 1, true},
        {"contacts 3 and 1 are between", {1, 2}, {1, 2}, {0, 3, 1, 0}, Rgb{50, 0, 0}, 2, true},
        {"contacts 4 and 1 are not", {1, 2}, {1, 2}, {0, 4, 1, 0}, Rgb{50, 0, 0}, 2, false},
        {"colour of a solid ink", {1, 2}, {1, 2}, {0, 3, 3, 0}, Rgb{100, 0, 0}, 2, false},
        {"beyond the segment's end", {1, 2}, {1, 2}, {0, 3, 3, 0}, Rgb{130, 0, 0}, 2, false},
        {"equal scores: lower ink", {2, 3}, {}, {0, 0, 0, 0}, Rgb{100, 0, 0.00025f}, 2, false},
        {"nearly equal colours: pair skipped", {2, 3}, {2, 3}, {0, 0, 3, 3}, Rgb{100, 5, 0.00025f}, 2, false},
    };
    for (const Case& c : cases) {
        const std::vector<Rgb> x{c.pixel};
        const SpeckTargets t = _speck_targets(x, REF, c.inks, c.solid, c.contact);
        // Stops the test before pick[0] is read from an empty result.
        ASSERT_EQ(t.pick.size(), 1u) << c.name;
        EXPECT_EQ(t.pick[0], c.pick) << c.name;
        EXPECT_EQ(t.blend[0] != 0, c.blend) << c.name;
    }
}

TEST(SpeckTargets, PixelsAreIndependentAndEmptyInputsWork) {
    const std::vector<Rgb> x{Rgb{0, 0, 0}, Rgb{50, 0, 0}, Rgb{100, 0, 0}};
    const std::vector<std::int32_t> inks{1, 2};
    const std::vector<long long> contact{0, 2, 2, 0};
    const SpeckTargets t = _speck_targets(x, REF, inks, inks, contact);
    // The middle pixel alone is a blend; its neighbours match an ink exactly and must not be
    // affected by it.
    EXPECT_EQ(t.pick, (std::vector<std::int32_t>{1, 2, 2}));
    EXPECT_EQ(t.blend, (std::vector<std::uint8_t>{0, 1, 0}));

    const SpeckTargets none = _speck_targets({}, REF, inks, inks, contact);
    EXPECT_TRUE(none.pick.empty());
    EXPECT_TRUE(none.blend.empty());
    // Having no candidate ink is an error, unlike having no pixels, which gives empty results.
    EXPECT_THROW(_speck_targets(x, REF, {}, {}, contact), velkin::core::ValueError);
    // REF ends at label 3, so 9 has no reference colour and must be rejected.
    const std::vector<std::int32_t> bad{1, 9};
    EXPECT_THROW(_speck_targets(x, REF, bad, {}, contact), velkin::core::ValueError);
}
