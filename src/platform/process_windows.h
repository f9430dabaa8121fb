// Windows internals of the process layer that tests look at. Windows only.
#pragma once

#include <string>
#include <vector>

namespace velkin::platform::detail {

// The command line that gives a child exactly `argv` (UTF-8) back when it is
// read the C runtime's (and CommandLineToArgvW's) way.
std::wstring command_line(const std::vector<std::string>& argv);

}  // namespace velkin::platform::detail
