#pragma once

// The pilot key kept in the user's profile, "xp-corvane.txt" holding the line "key={key}".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane {

// HOME/"Library/Application Support/Orbalan" (on Windows APPDATA/"Orbalan"); none when that
// variable is unset or empty.
std::optional<std::filesystem::path> profile_folder();

// The key of the profile file's first "key=" line, trimmed; none when there is no folder,
// no readable file, no such line or an empty value.
std::optional<std::string> profile_key();

// Writes the profile file anew, creating the folder as needed. The file is readable by
// the user alone and is replaced whole, so a crash never leaves half a key behind.
Status save_profile_key(std::string_view key);

}  // namespace corvane
