#pragma once

// Reading the settings file, and the changes to it that the running plug-in makes itself.

#include <filesystem>
#include <string_view>

#include "config/config.h"

namespace corvane {

// Reads the settings file at start and at each reload, and logs what the pilot should mend: each
// line not taken as it stands, and a file that cannot be read (then every network service stays off).
Config load_settings(const std::filesystem::path& settings_path);

// Writes one setting to the settings file; a failure is logged. The caller changes the setting
// in memory itself.
void save_setting(const std::filesystem::path& settings_path, std::string_view name, std::string_view value);

}  // namespace corvane
