#include "platform/system.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace velkin::platform {

int processor_count() {
    const DWORD n = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    if (n == 0 || n > 1u << 20) return 0;
    return static_cast<int>(n);
}

std::optional<double> available_ram_gb() {
    MEMORYSTATUSEX st;
    st.dwLength = sizeof st;
    if (!::GlobalMemoryStatusEx(&st)) return std::nullopt;
    return static_cast<double>(st.ullAvailPhys) / 1073741824.0;
}

std::filesystem::path executable_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) {
            buf.resize(n);
            return std::filesystem::path(buf);
        }
        if (buf.size() >= 32768) return {};
        buf.resize(buf.size() * 2);
    }
}

std::optional<std::filesystem::path> env_path(const char* name) {
    std::wstring wname;
    for (const char* c = name; *c; ++c) wname += static_cast<wchar_t>(static_cast<unsigned char>(*c));
    const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::filesystem::path();
    }
    std::wstring value(n, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    value.resize(got < n ? got : 0);
    return std::filesystem::path(value);
}

void set_env_path(const char* name, const std::filesystem::path& value) {
    std::wstring wname;
    for (const char* c = name; *c; ++c) wname += static_cast<wchar_t>(static_cast<unsigned char>(*c));
    ::SetEnvironmentVariableW(wname.c_str(), value.c_str());
    // The C runtime keeps a copy of its own, which getenv reads.
    ::_wputenv_s(wname.c_str(), value.c_str());
}

std::filesystem::path home_folder() {
    if (auto p = env_path("USERPROFILE"); p && !p->empty()) return *p;
    wchar_t* known = nullptr;
    std::filesystem::path out;
    if (::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &known) == S_OK && known) out = known;
    if (known) ::CoTaskMemFree(known);
    return out;
}

// Windows keeps an executable's file from being replaced while it runs.
std::filesystem::path self_exec_path() { return executable_path(); }

namespace {

bool usable(HANDLE h) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
    return ::GetFileType(h) != FILE_TYPE_UNKNOWN || ::GetLastError() == NO_ERROR;
}

// Points the C runtime's descriptor `fd` and its stdio stream at `h`.
void bind_stream(int fd, FILE* stream, HANDLE h, bool input) {
    FILE* ignored = nullptr;
    // A windowed program's streams start without a descriptor: opening the
    // null device gives the stream one, which then takes the real handle.
    if (::_fileno(stream) < 0) ::freopen_s(&ignored, "NUL", input ? "rb" : "wb", stream);
    const int got = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), input ? _O_RDONLY : _O_WRONLY);
    if (got < 0) return;
    const int target = ::_fileno(stream) >= 0 ? ::_fileno(stream) : fd;
    if (got != target) {
        ::_dup2(got, target);
        // Closing `got` would close the handle that the standard stream now shares.
    }
    ::_setmode(target, _O_BINARY);
    if (!input) ::setvbuf(stream, nullptr, _IONBF, 0);
}

}  // namespace

// The program is a windowed one: no console window of its own. Started from
// a console it takes that console for the streams it was not given (a
// redirected stream is kept), so the lines are seen and Ctrl+C reaches it;
// a stream that has neither becomes the null device. Files open in binary
// mode: line ends are LF on every system.
void ensure_standard_streams() noexcept {
    _fmode = _O_BINARY;
    static const DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    FILE* streams[3] = {stdin, stdout, stderr};
    bool missing = false;
    for (int fd = 0; fd < 3; ++fd) missing = missing || !usable(::GetStdHandle(ids[fd]));
    bool console = ::GetConsoleWindow() != nullptr;
    if (missing && !console) console = ::AttachConsole(ATTACH_PARENT_PROCESS) != 0;
    for (int fd = 0; fd < 3; ++fd) {
        HANDLE h = ::GetStdHandle(ids[fd]);
        if (!usable(h)) {
            const wchar_t* name = console ? (fd == 0 ? L"CONIN$" : L"CONOUT$") : L"NUL";
            h = ::CreateFileW(name, fd == 0 ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE) continue;
            ::SetStdHandle(ids[fd], h);
        }
        if (::_fileno(streams[fd]) >= 0 && ::_get_osfhandle(::_fileno(streams[fd])) == reinterpret_cast<intptr_t>(h)) {
            ::_setmode(::_fileno(streams[fd]), _O_BINARY);
            continue;
        }
        bind_stream(fd, streams[fd], h, fd == 0);
    }
}

void attach_parent_console() noexcept {
    if (::GetConsoleWindow() == nullptr) ::AttachConsole(ATTACH_PARENT_PROCESS);
}

}  // namespace velkin::platform
