#pragma once

// Putting a verified plug-in file in place of the running one, so that a crash or a full disk at
// any moment leaves either the old or the new file at the plug-in's path, never a broken one.

#include <cstdint>
#include <filesystem>
#include <span>

#include "base/result.h"

namespace corvane::update {

// Writes the bytes to "{plugin}.new" and flushes them, keeps the current file as "{plugin}.old"
// (a second name for it, so the running copy stays untouched; on Windows, where a loaded library
// cannot be written over, the running file itself is renamed to it), then renames the new file
// over the plug-in's path. On failure the plug-in file is unchanged and "{plugin}.new" is removed.
Status put_in_place(const std::filesystem::path& plugin, std::span<const std::uint8_t> bytes);

// Removes "{plugin}.old" and "{plugin}.new", ignoring every failure; run once at start.
void cleanup(const std::filesystem::path& plugin);

}  // namespace corvane::update
