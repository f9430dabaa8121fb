// Paths to and from the program's text, which is UTF-8 everywhere.
// std::filesystem::path(std::string) reads the bytes in the system's narrow
// encoding: on POSIX the bytes are the name (byte for byte, valid UTF-8 or
// not); on Windows the name is UTF-16 and the text UTF-8 (never the ANSI
// code page).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velkin::platform {

std::filesystem::path path_from_text(std::string_view text);
std::string path_to_text(const std::filesystem::path& p);

// The command line's arguments as UTF-8 text, the program's name first
// (Windows: CommandLineToArgvW of the wide command line, `argv` unused).
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace velkin::platform
