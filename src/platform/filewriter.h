// The all-or-nothing writer that places a whole set of output files or none
// of them. The files themselves are rendered elsewhere (writers/extras.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace velkin::platform {

// Output path -> complete file content, in insertion order; the first entry
// is the main file.
using OutputFiles = std::vector<std::pair<std::filesystem::path, std::vector<std::uint8_t>>>;

// Writes every file of `files` or none: each content goes to "<path>.part"
// (a stale ".part" is removed first and the new one created exclusively,
// never through a link), existing targets are renamed to "<path>.old", the
// temporaries are renamed into place with the first (main) file last, and
// on any failure the placed files are deleted and the previous versions
// renamed back before the error is raised again. Temporaries are always
// removed, ".old" files after success. The folders must exist. Failures
// raise OSError (FileNotFoundError, PermissionError) with the system's text;
// failed clean-ups never raise.
void _write_all(const OutputFiles& files);

namespace detail {

enum class WriteStep { Write, MoveAside, Place };

// Called right before each step's operation on a path (the target path, not
// its ".part" or ".old" name); whatever it throws counts as that operation's
// failure. Lets tests fail one chosen operation.
using WriteFault = std::function<void(WriteStep, const std::filesystem::path&)>;

void write_all(const OutputFiles& files, const WriteFault& fault);

// Deletes a file, tolerating its absence; a permission refusal makes the
// file owner read/write only (never following a link) and tries once more.
// Never raises.
void unlink_quietly(const std::filesystem::path& p) noexcept;

}  // namespace detail

}  // namespace velkin::platform
