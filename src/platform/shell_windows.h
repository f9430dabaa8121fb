// The Windows shell: opening a folder, a file or an address with the program
// the user chose for it, and showing a file selected in Explorer. Windows only.
// Both return at once (the work is done on a thread of its own, which the
// shell needs with COM set up); false when it cannot be started.
#pragma once

#include <filesystem>
#include <string>

namespace velkin::platform {

// ShellExecuteW "open" of `target` (UTF-8: a path or a URL).
bool shell_open(const std::string& target);

// explorer.exe /select,"<path>": the file's folder with the file selected.
bool shell_select(const std::filesystem::path& file);

namespace detail {
// What the shell is asked to open: `file` (a program, a folder or an
// address) with `parameters` (empty: none). Tests put a runner of their own
// in the shell's place; nullptr puts the shell back.
using ShellRunner = bool (*)(const std::wstring& file, const std::wstring& parameters);
void set_shell_runner(ShellRunner runner);
}  // namespace detail

}  // namespace velkin::platform
