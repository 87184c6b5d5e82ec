#include "plugin/settings_ops.h"

#include <string>

#include "config/config.h"
#include "xplm/host.h"

namespace corvane {

void save_setting(const std::filesystem::path& settings_path, std::string_view name, std::string_view value) {
    const Status saved = Config::save_key(settings_path, name, value);
    if (!saved)
        log("cannot save " + std::string(name) + " to " + settings_path.string() + ": " + saved.error());
}

}  // namespace corvane
