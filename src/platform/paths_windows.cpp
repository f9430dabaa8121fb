/*
 * Converts between UTF-8 text and UTF-16 paths through widen and narrow, and builds the program's
 * arguments from the wide command line.
 */
#include "platform/paths.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/windows_text.h"

namespace velkin::platform {

std::filesystem::path path_from_text(std::string_view text) { return std::filesystem::path(widen(text)); }

std::string path_to_text(const std::filesystem::path& p) { return narrow(p.native()); }

std::vector<std::string> program_arguments(int argc, char** argv) {
    int n = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    // When the command line cannot be split, argv is copied as it stands, without narrow.
    if (!wide) return std::vector<std::string>(argv, argv + (argc > 0 ? argc : 0));
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out.push_back(narrow(wide[i]));
    ::LocalFree(wide);
    return out;
}

}  // namespace velkin::platform
