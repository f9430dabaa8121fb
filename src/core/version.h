/*
 * Holds the program's name and version as compile-time text constants.
 */
#pragma once

namespace velkin {
inline constexpr const char* PROGRAM_NAME = "velkinSVG";
inline constexpr const char* VERSION = "1.18.3";
}  // namespace velkin
