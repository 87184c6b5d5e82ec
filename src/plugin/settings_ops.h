#pragma once

// Changes to the settings file that the running plug-in makes itself.

#include <filesystem>
#include <string_view>

namespace corvane {

// Writes one setting to the settings file; a failure is logged. The caller changes the setting
// in memory itself.
void save_setting(const std::filesystem::path& settings_path, std::string_view name, std::string_view value);

}  // namespace corvane
