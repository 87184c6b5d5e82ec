#pragma once

// Reading a file that something outside the plug-in may have put in place: only a regular file
// is read, and a pipe or a device under its name is never waited on.

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace corvane {

// At most `limit` bytes from the start of the file (a caller that must tell a larger file apart
// asks for one byte more than it takes). Errors: the system's text, or "not a regular file"
// (ErrorKind::wrong_type).
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace corvane
