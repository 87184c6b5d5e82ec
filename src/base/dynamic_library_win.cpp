#include "base/dynamic_library.h"

#include <windows.h>

#include <system_error>

namespace corvane {
namespace {

// GetProcAddress gives a generic function pointer; callers cast it to the function's own type.
void* as_pointer(FARPROC address) { return reinterpret_cast<void*>(address); }

}  // namespace

void* open_library(const std::filesystem::path& file) {
    // Its own dependencies are looked for beside it first, then in the system's folders.
    return LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
}

void* library_symbol(void* library, const char* name) {
    return as_pointer(GetProcAddress(static_cast<HMODULE>(library), name));
}

void close_library(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }

std::string library_error() {
    return std::system_category().message(static_cast<int>(GetLastError()));
}

void* loaded_symbol(const char* windows_library, const char* name) {
    const HMODULE module = GetModuleHandleA(windows_library);
    return module == nullptr ? nullptr : as_pointer(GetProcAddress(module, name));
}

}  // namespace corvane
