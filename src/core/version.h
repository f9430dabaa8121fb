#pragma once

namespace velkin {
inline constexpr const char* PROGRAM_NAME = "velkinSVG";
inline constexpr const char* VERSION = "0.1.0";
}  // namespace velkin
