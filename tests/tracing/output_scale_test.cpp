// The artboard factor when `size` is set, up to sizes far beyond any drawing.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "raster/image.h"
#include "tracing/tracer.h"

using namespace velkin::tracing;
using velkin::raster::ImageF;

namespace {

constexpr std::int64_t EXACT = std::int64_t{1} << 53;  // float64 holds every whole number up to here

// A white picture with one red box.
ImageF boxed(int h, int w) {
    ImageF pic(h, w, 4, 255.0f);
    for (int r = h / 4; r < 3 * h / 4; ++r)
        for (int c = w / 4; c < 3 * w / 4; ++c) {
            pic(r, c, 1) = 30.0f;
            pic(r, c, 2) = 30.0f;
        }
    return pic;
}

}  // namespace

TEST(OutputScale, SizeStopsWhereHundredthsStayExact) {
    // 100 x MAX_SIZE hundredths is still a whole float64; one more unit is not.
    EXPECT_LE(MAX_SIZE * 100, EXACT);
    EXPECT_GT((MAX_SIZE + 1) * 100, EXACT);

    const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t size;
        std::int64_t drawn;  // the longest artboard side it gives
    };
    const std::vector<Case> cases = {
        {1000, 1000},
        {MAX_SIZE - 1, MAX_SIZE - 1},
        {MAX_SIZE, MAX_SIZE},
        {MAX_SIZE + 1, MAX_SIZE},
        {1000000000000000000, MAX_SIZE},
        {huge, MAX_SIZE},
    };
    for (const auto& c : cases) {
        TraceOptions opt;
        opt.size = c.size;
        // Both orientations: the longer side decides.
        EXPECT_EQ(output_scale(opt, 600, 400), (double)c.drawn / 600.0) << c.size;
        EXPECT_EQ(output_scale(opt, 400, 600), (double)c.drawn / 600.0) << c.size;
    }
}

TEST(OutputScale, AHugeSizeTracesAtTheLargestExactArtboard) {
    for (const std::int64_t size : {std::int64_t{1000000000000000000}, std::numeric_limits<std::int64_t>::max()}) {
        SCOPED_TRACE(size);
        TraceOptions opt;
        opt.size = size;
        const ImageF pic = boxed(24, 32);
        TraceResult res;
        ASSERT_NO_THROW(res = trace_image(pic, opt));
        EXPECT_EQ(opt.size, size);  // validation keeps it; only the factor is clamped
        EXPECT_EQ(res.width, (double)MAX_SIZE);
        EXPECT_EQ(res.height, (double)MAX_SIZE * 0.75);
        EXPECT_NE(res.svg.find("viewBox=\"0 0 90071992547409 67553994410556.75\""), std::string::npos)
            << res.svg.substr(0, 400);
        EXPECT_GE(res.paths, 1);
    }
}
