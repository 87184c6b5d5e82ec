/*
 * Loads the settings and writes single keys back, turning reported problems into log lines instead
 * of handing an error to the caller.
 */
#include "plugin/settings_ops.h"

#include <string>
#include <vector>

#include "base/file_name.h"
#include "xplm/host.h"

namespace corvane {

Config load_settings(const std::filesystem::path& settings_path) {
    std::vector<std::string> notes;
    Config config = Config::load(settings_path, &notes);
    for (const std::string& note : notes) log(note);
    // The config is returned even then, with `unreadable` still set, so the caller can tell this
    // case from a normal load.
    if (config.unreadable) {
        log("cannot read " + utf8_name(settings_path) + ": " + *config.unreadable +
            " - offline until it is mended and the settings are reloaded (Plugins > XP Corvane > Reload settings)");
    }
    return config;
}

void save_setting(const std::filesystem::path& settings_path, std::string_view name, std::string_view value) {
    const Status saved = Config::save_key(settings_path, name, value);
    if (!saved)
        log("cannot save " + std::string(name) + " to " + utf8_name(settings_path) + ": " + saved.error());
}

}  // namespace corvane
