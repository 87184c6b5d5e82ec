#pragma once

// The simulator folder a run uses: a temporary one laid out like the simulator's (removed at the
// end unless kept), or an existing one.

#include <filesystem>
#include <memory>

#include "options.h"
#include "base/result.h"

namespace simhost {

// The plug-in binary's name on this platform.
const char* plugin_binary_name();
// The simulator's widget library's name in "Resources/plugins" on this platform.
const char* widgets_library_name();

class SimFolder {
public:
    // Creates or fills the folder: the plug-in copied to "Resources/plugins/XP Corvane/", the
    // widget library, the user's and the extra aircraft, and the settings file when asked for.
    static corvane::Result<std::unique_ptr<SimFolder>> prepare(const Options& options);
    ~SimFolder();
    SimFolder(const SimFolder&) = delete;
    SimFolder& operator=(const SimFolder&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path plugin_folder() const { return root_ / "Resources" / "plugins" / "XP Corvane"; }
    std::filesystem::path plugin_binary() const { return plugin_folder() / "64" / plugin_binary_name(); }

private:
    SimFolder() = default;
    std::filesystem::path root_;
    bool remove_ = false;
};

}  // namespace simhost
