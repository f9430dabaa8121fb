/*
 * Converts text in two calls, one that measures and one that fills a string of that size. The
 * thrown message takes the system's UTF-16 text through the same conversion to UTF-8. No state is
 * shared between calls.
 */
#include "platform/windows_text.h"

#include <windows.h>

#include "core/errors.h"

namespace velkin::platform {

std::wstring widen(std::string_view utf8) {
    // The API treats a length of 0 as an error, so empty text returns first.
    if (utf8.empty()) return {};
    // With an explicit length, n counts no terminating null: the two bytes of "é" give n = 1.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                        nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string error_text(unsigned long code) {
    wchar_t* buf = nullptr;
    // ALLOCATE_BUFFER makes the call store a pointer in buf, hence the cast; IGNORE_INSERTS leaves
    // placeholders such as %1 unexpanded, as no arguments are passed.
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring text = n && buf ? std::wstring(buf, n) : std::wstring();
    if (buf) ::LocalFree(buf);
    // "Access is denied.\r\n" becomes "Access is denied".
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.'))
        text.pop_back();
    if (text.empty()) return "Windows error " + std::to_string(code);
    return narrow(text);
}

void throw_last_error(const std::string& what, unsigned long code) {
    const std::string msg = what + ": " + error_text(code);
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
            throw core::FileNotFoundError(msg);
        case ERROR_ACCESS_DENIED:
        // A file held open by another process counts as a permission error.
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT:
            throw core::PermissionError(msg);
        default:
            throw core::OSError(msg);
    }
}

}  // namespace velkin::platform
