// Tuning constants of the trace pipeline, fixed for the life of the process.
// "_DE" values are CIE L*a*b* colour distances, "px" values pixel lengths.
#pragma once

#include <array>

namespace velkin::tracing {

// Enumerated option values.
inline constexpr std::array<const char*, 2> ENGINES = {"potrace", "contour"};
inline constexpr std::array<const char*, 2> PALETTES = {"full-tone", "limited"};
inline constexpr std::array<const char*, 2> BACKGROUNDS = {"white", "transparent"};

// Intake.
inline constexpr double ARTBOARD_MP = 16.0;
inline constexpr int DENOISE_RADIUS = 2;

// Palette and labels.
inline constexpr double FILL_PEAK_DE = 2.5;
inline constexpr double FILL_AREA = 8.0;
inline constexpr double FILL_CORE = 0.25;
// The farthest an entry may lie from the colour its ink mostly stands for
// before the second look of the fill-ink search takes it for a drawn area of
// its own (the gate applies when it is smaller). Twice the peak radius: a
// ball around such an entry cannot take the entries of the ink's own peak.
inline constexpr double SECOND_LOOK_DE = 2.0 * FILL_PEAK_DE;
inline constexpr int LUT_BITS = 7;  // bits per channel of the colour lookup grid

// Geometry.
namespace detail {
template <int N>
constexpr std::array<double, N> even_steps(bool drop_first) {
    std::array<double, N> out{};
    const int div = drop_first ? N : N - 1;
    for (int i = 0; i < N; ++i) out[i] = double(i + (drop_first ? 1 : 0)) / double(div);
    return out;
}
}  // namespace detail
// 0.125 .. 1.0: nine even steps from 0 to 1 without the first.
inline constexpr std::array<double, 8> BZ_SAMPLES = detail::even_steps<8>(true);
// 0 .. 1 inclusive in steps of 1/32.
inline constexpr std::array<double, 33> TURN_SAMPLES = detail::even_steps<33>(false);
inline constexpr double ALIGN_ANGLE = 1.5;
inline constexpr double ALIGN_MIN = 6.0;
inline constexpr double ALIGN_GAP = 8.0;
inline constexpr double ALIGN_OVERLAP = 2.0;

// Trace orchestration.
inline constexpr double POTRACE_OPTTOL = 0.5;
inline constexpr double SPECK_AREA = 2e-06;  // share of the artboard area
inline constexpr double DETAIL_DE = 46.0;
inline constexpr double WISP_BLEND = 1.5;
inline constexpr double SOFT_MERGE_WINDOW = 2.0;
inline constexpr double SOFT_MERGE_BORDER = 2.0;
inline constexpr double FLICKER_BAND = 1.0;
inline constexpr double FLAT_RADIUS = 1.5;
inline constexpr double EVEN_WINDOW = 2.0;
inline constexpr double EVEN_BORDER = 10.0;
inline constexpr double DUST_DE = 20.0;
inline constexpr double BG_DE = 12.0;
inline constexpr double REPAIR_AREA = 12.0;

// File conversion.
inline constexpr std::array<const char*, 3> FORMATS = {"svg", "eps", "jpg"};

// Region cleanup, first group.
inline constexpr double SPECK_MARGIN = 12.0;
inline constexpr double SPECK_TIE = 0.5;
inline constexpr double SPECK_SIDES = 0.25;
inline constexpr double BLEND_DE = 8.0;
inline constexpr double SLIVER_ALONG = 0.3;
inline constexpr double SLIVER_EDGE_DE = 40.0;
inline constexpr double FLICKER_ALONG = 0.3;
inline constexpr double HAIRLINE_SIDES = 0.25;
inline constexpr double HAIRLINE_DE = 40.0;
inline constexpr double HAIRLINE_LIGHT = 3.0;

// Region cleanup, second group.
inline constexpr double SOFT_MERGE_DE = 25.0;
inline constexpr int BAND_MIN_PX = 32;
inline constexpr std::array<double, 2> BAND_T = {0.1, 0.9};
inline constexpr double BAND_OWN = 0.35;
inline constexpr double BAND_SIDES = 0.25;
inline constexpr double BAND_OTHERS = 0.2;
inline constexpr double BAND_RAMP = 0.12;
inline constexpr double BAND_CORR = 0.4;
inline constexpr double FLAT_RANGE = 12.0;
inline constexpr double DRAWN_SHARE = 0.5;
inline constexpr double DRAWN_DE = 0.5;
inline constexpr double DRAWN_MIN_DE = 6.0;
inline constexpr double EVEN_SOFT = 0.5;

// Whether the potrace pixel tracer (engine "potrace") is at hand: the build
// carries its bridge and the library opened in this process (potrace_bridge.h).
bool potrace_available();

}  // namespace velkin::tracing
