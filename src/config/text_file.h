#pragma once

// Whole-file reads and writes for the settings and key files (module-internal).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xplm/result.h"

namespace corvane::files {

// The file's bytes when they are valid UTF-8; none when the file does not exist; an error
// when it exists but cannot be read or is not UTF-8 text.
Result<std::optional<std::string>> read_text(const std::filesystem::path& path);

// Truncates (or creates) the file and writes the text; permissions of an existing file stay.
Status write(const std::filesystem::path& path, std::string_view text);

// Creates the file with the text only when no file of that name exists yet.
Status create_new(const std::filesystem::path& path, std::string_view text);

// Writes the text to a temporary file beside the path, readable by the user alone, and
// renames it over the path: readers see the old file or the whole new one.
Status replace_private(const std::filesystem::path& path, std::string_view text);

// Lines end at a line feed; carriage returns ending a line are dropped. A final line feed
// does not start another, empty line.
std::vector<std::string_view> split_lines(std::string_view text);

// A leading UTF-8 byte order mark, which some editors add, removed.
std::string_view strip_bom(std::string_view text);

}  // namespace corvane::files
