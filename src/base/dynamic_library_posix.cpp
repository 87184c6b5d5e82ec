/*
 * Maps the library interface straight onto the dlopen family of calls.
 */
#include "base/dynamic_library.h"

#include <dlfcn.h>

namespace corvane {

// RTLD_LOCAL keeps these symbols out of the global scope that `loaded_symbol` searches.
void* open_library(const std::filesystem::path& file) { return dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL); }

void* library_symbol(void* library, const char* name) { return dlsym(library, name); }

void close_library(void* library) { dlclose(library); }

std::string library_error() {
    // dlerror clears the message as it returns it, so a second call gives the fallback text.
    const char* text = dlerror();
    return text != nullptr ? text : "no error recorded";
}

void* loaded_symbol(const char*, const char* name) { return dlsym(RTLD_DEFAULT, name); }

}  // namespace corvane
