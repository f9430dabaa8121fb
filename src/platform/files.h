// File moves that never replace what is already at the target.
#pragma once

#include <filesystem>

namespace velkin::platform {

// Moves the file `from` to `to` unless something exists at `to` already:
// returns false then and leaves both alone. An atomic rename that refuses to
// replace (renameat2 RENAME_NOREPLACE) where the file system offers it, else
// a hard link plus unlink; across file systems an exclusive copy (the target
// is created only when absent, its times and mode follow the source) and the
// source removed afterwards. Other failures throw OSError (a partial copy is
// removed first).
bool move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace velkin::platform
