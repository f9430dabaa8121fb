/*
 * Thin wrappers over dlopen and dlsym; RTLD_NOW resolves undefined symbols at load, so a missing
 * one fails in open_library, not later.
 */
#include "platform/library.h"

#include <dlfcn.h>

namespace velkin::platform {

void* open_library(const char* name) { return ::dlopen(name, RTLD_NOW | RTLD_LOCAL); }

void* library_symbol(void* library, const char* symbol) { return ::dlsym(library, symbol); }

void* loaded_symbol(const char* symbol) { return ::dlsym(RTLD_DEFAULT, symbol); }

void close_library(void* library) {
    if (library) ::dlclose(library);
}

}  // namespace velkin::platform
