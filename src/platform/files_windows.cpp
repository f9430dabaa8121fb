#include "platform/files.h"

#include <windows.h>

#include "platform/windows_text.h"

namespace velkin::platform {

// MoveFileExW without MOVEFILE_REPLACE_EXISTING never replaces a target;
// with MOVEFILE_COPY_ALLOWED it copies across volumes and removes the source.
// A virus scanner, an indexer or a viewer that holds either file for a moment
// makes it fail with a sharing violation: retried for about two seconds.
bool move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    for (int attempt = 0;; ++attempt) {
        if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) return true;
        const DWORD err = ::GetLastError();
        if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
        const bool held = err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
        if (!held || attempt >= 40) throw_last_error("cannot move '" + narrow(from.native()) + "'", err);
        ::Sleep(50);
    }
}

}  // namespace velkin::platform
