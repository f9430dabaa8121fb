// Shared libraries opened at run time (dlopen; LoadLibraryW on Windows).
#pragma once

namespace velkin::platform {

// Opens the library `name` (a file name, looked up the system's way; UTF-8);
// nullptr when it cannot be loaded. On Windows the program's own folder is
// searched first, and the system's error box for a missing dependency stays
// closed.
void* open_library(const char* name);
// The address of an exported symbol; nullptr when the library lacks it.
void* library_symbol(void* library, const char* symbol);
void close_library(void* library);
// A symbol of whatever the process has loaded already (dlsym RTLD_DEFAULT);
// always nullptr on Windows, whose programs name the library they ask.
void* loaded_symbol(const char* symbol);

}  // namespace velkin::platform
