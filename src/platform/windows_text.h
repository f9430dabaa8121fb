// UTF-8 inside, UTF-16 at the Windows API: the conversions between them, and
// the text of a Windows error code. Windows only.
#pragma once

#include <string>
#include <string_view>

namespace velkin::platform {

// Invalid sequences become U+FFFD.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

// FormatMessage's text for a GetLastError() code, without its line end.
std::string error_text(unsigned long code);

// Throws the error kind that matches a GetLastError() code: FileNotFoundError,
// PermissionError, else OSError; `what` leads the message.
[[noreturn]] void throw_last_error(const std::string& what, unsigned long code);

}  // namespace velkin::platform
