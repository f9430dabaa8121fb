#include "platform/library.h"

#include <windows.h>

#include "platform/windows_text.h"

namespace velkin::platform {

void* open_library(const char* name) {
    // SEM_FAILCRITICALERRORS: a missing dependency fails the call instead of
    // showing a dialog; restored afterwards.
    DWORD old = 0;
    const bool thread_mode = ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old) != 0;
    HMODULE h = ::LoadLibraryExW(widen(name).c_str(), nullptr,
                                 LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (!h && ::GetLastError() == ERROR_INVALID_PARAMETER)
        h = ::LoadLibraryW(widen(name).c_str());  // systems without the search flags
    if (thread_mode) ::SetThreadErrorMode(old, nullptr);
    return reinterpret_cast<void*>(h);
}

void* library_symbol(void* library, const char* symbol) {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), symbol));
}

void* loaded_symbol(const char*) { return nullptr; }

void close_library(void* library) {
    if (library) ::FreeLibrary(static_cast<HMODULE>(library));
}

}  // namespace velkin::platform
