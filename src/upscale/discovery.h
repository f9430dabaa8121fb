// The AI upscaler bridge: its constants, whether a picture qualifies for the
// doubling, and where a usable upscaler is.
//
// The upscaler is the outside program realesrgan-ncnn-vulkan (Real-ESRGAN
// on ncnn and Vulkan). It is looked for in the folder ardel_svg/ai beside
// the running executable, then in the folder that VELKIN_UPSCALER names; a
// folder qualifies when it holds the program as a regular file and a
// "models" folder. The program needs a Vulkan loader: whether one can be
// loaded is probed once per process and remembered. The search itself is
// repeated on every call, so a folder added or removed is seen at once.
//
// The CPU path (the same model run with the ncnn library in this process)
// is not part of this build: ncnn is not packaged for the platform we build
// on, so _has_ncnn() is always false and only the program can upscale.
#pragma once

#include <filesystem>
#include <optional>

namespace velkin::upscale {

// Model name given to the program; also the file stem of its model files.
inline constexpr const char* MODEL = "realesr-animevideov3-x2";
// Largest longest side, in pixels, of a picture that qualifies (inclusive).
inline constexpr int UPSCALE_BELOW = 2000;
// Seconds one run of the program may take.
inline constexpr int TIMEOUT = 120;
// File name of the program.
#ifdef _WIN32
inline constexpr const char* PROGRAM = "realesrgan-ncnn-vulkan.exe";
#else
inline constexpr const char* PROGRAM = "realesrgan-ncnn-vulkan";
#endif
// Largest per-channel colour drift, in 0-255 units, that the colour repair
// corrects.
inline constexpr double DRIFT = 12.0;
// Tile side and tile padding of the CPU path (kept for it; unused here).
inline constexpr int CPU_TILE = 192;
inline constexpr int CPU_PAD = 12;

// Whether the picture qualifies for the doubling: its stored longest side
// is at most UPSCALE_BELOW and it is upright as stored (orientation 1). The
// orientation is the one the picture loader applies: EXIF first, then XMP,
// so a picture turned only by its XMP packet does not qualify either.
// Every failure (missing file, not a picture, unreadable header) gives false.
bool needed(const std::filesystem::path& src);

// True when the program can be used, or else the CPU path.
bool available();

// The folder of the bridge's own files: ardel_svg beside the executable
// (empty when the executable's own path cannot be found).
std::filesystem::path module_folder();

// The program's path in the first qualifying upscaler folder, or nothing.
// VELKIN_UPSCALER is read afresh each call and used exactly as it is (no
// quotes stripped, relative to the current folder); empty counts as unset.
std::optional<std::filesystem::path> _exe();

// Whether the Vulkan loader (libvulkan.so.1; vulkan-1.dll on Windows) can be
// loaded. Probed on the first call only; the answer, present or absent, is
// kept for the life of the process (the library stays loaded, unused).
bool _vulkan_present();

// The program's path when the Vulkan loader is present; nothing otherwise
// (without searching).
std::optional<std::filesystem::path> _program();

// Whether the CPU path can be used: never in this build.
bool _has_ncnn();

namespace detail {

// Test seams. A replacement loader probe (nullptr restores the real one);
// setting it forgets the remembered answer, so the next question probes
// again with it.
using VulkanProbe = bool (*)();
void set_vulkan_probe(VulkanProbe probe);
// How many times a probe (real or replaced) has run in this process.
int vulkan_probe_runs();
// Replaces the folder of the running executable in the search (nothing:
// the real one again).
void set_executable_folder(std::optional<std::filesystem::path> folder);

}  // namespace detail
}  // namespace velkin::upscale
