/*
 * Converts between text and paths without changing a byte, and copies argv, taking a zero or
 * negative argc as no arguments.
 */
#include "platform/paths.h"

namespace velkin::platform {

std::filesystem::path path_from_text(std::string_view text) { return std::filesystem::path(text); }

std::string path_to_text(const std::filesystem::path& p) { return p.native(); }

std::vector<std::string> program_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + (argc > 0 ? argc : 0));
}

}  // namespace velkin::platform
