// The bridge's work files: a private folder per upscale and files created
// only where nothing exists yet. Internal to src/upscale.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace velkin::upscale::detail {

// A new folder "velkin_up_<pid>_" + a random part in the system's temporary
// folder, readable by its owner only (mkdtemp); <pid> is this process's id.
// Throws OSError.
std::filesystem::path make_private_folder();

// Removes the folders "velkin_up_<pid>_*" directly inside `dir` whose <pid>
// names no running process (kill(pid, 0) fails with ESRCH): what a process
// killed in the middle of an upscale left behind. Folders of running
// processes, other names, links and anything not a folder of ours stay;
// links inside a removed folder are removed, never followed. Never throws.
void sweep_stale_folders(const std::filesystem::path& dir) noexcept;

// Creates `path` exclusively (never an existing file or a link) and writes
// the bytes; a file that could not be written completely is removed again.
// Throws OSError (FileExistsError-like text when something is there).
void write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Removes a file; a file that is already gone is no error. Never throws.
void remove_quietly(const std::filesystem::path& path) noexcept;

}  // namespace velkin::upscale::detail
