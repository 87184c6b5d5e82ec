#pragma once

// Whole-file reads and writes for the settings and key files (module-internal).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvane::files {

// Settings and key files are a few KB; anything past this is not one of ours.
inline constexpr std::size_t max_text_file = 64 * 1024;  // bytes

// The file's bytes when they are valid UTF-8; none when the file does not exist; an error
// when it exists but cannot be read, is not a regular file (a FIFO or a device is never
// waited on), is larger than max_text_file or is not UTF-8 text.
Result<std::optional<std::string>> read_text(const std::filesystem::path& path);

// Writes the text to a temporary file beside the path and renames it over the path (over a
// link's target when the path is a symbolic link): readers see the old file or the whole new
// one, and a failed write leaves the old one as it was. The new file keeps the old one's
// permissions (a new one gets the usual ones); `owner_only` takes away the access of
// everyone but the owner.
Status replace(const std::filesystem::path& path, std::string_view text, bool owner_only);

// Creates the file with the text only when no file of that name exists yet.
Status create_new(const std::filesystem::path& path, std::string_view text);

// Writes the text to a temporary file beside the path, readable by the user alone, and
// renames it over the path: readers see the old file or the whole new one.
Status replace_private(const std::filesystem::path& path, std::string_view text);

// How this system's editors end a line in a new text file: "\r\n" on Windows, else "\n".
std::string_view native_line_end();

// "larger than 64 KiB": the error of a file past max_text_file.
std::string too_large();

// Lines end at a line feed; carriage returns ending a line are dropped. A final line feed
// does not start another, empty line.
std::vector<std::string_view> split_lines(std::string_view text);

// A leading UTF-8 byte order mark, which some editors add, removed.
std::string_view strip_bom(std::string_view text);

}  // namespace corvane::files
