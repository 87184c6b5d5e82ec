#pragma once

// Functions found by name at run time: in a library the plug-in opens itself, or among those that
// the process already has.

#include <filesystem>
#include <string>

namespace corvane {

// The library in that file, opened with all its symbols bound now; null when it cannot be.
void* open_library(const std::filesystem::path& file);
// The address of the named symbol in an opened library; null when it has none.
void* library_symbol(void* library, const char* name);
void close_library(void* library);
// Why the last open_library on this thread failed, as the system says it.
std::string library_error();

// A symbol the process already has: among its global symbols on Linux and macOS, where a host
// program puts its own functions; on Windows, where every library keeps its own names, among
// those of the already loaded library `windows_library` (null when it is not loaded).
void* loaded_symbol(const char* windows_library, const char* name);

}  // namespace corvane
