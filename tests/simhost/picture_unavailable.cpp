// Pictures in a host built without FreeType and zlib (the cross builds for Windows and macOS: Debian
// ships neither for them). Every request fails with the reason, so a run that asks for one says why.

#include "picture.h"

namespace simhost {

namespace {

const char* unavailable = "pictures are not built into this host (no FreeType and zlib for its platform)";

}  // namespace

const std::vector<std::string>& default_font_paths() {
    static const std::vector<std::string> none;
    return none;
}

const std::vector<std::string>& default_widget_font_paths() { return default_font_paths(); }

corvane::Result<Picture> render_windows(const World&, const PictureOptions&) { return corvane::fail(unavailable); }

corvane::Status write_png(const Picture&, const std::string&) { return corvane::fail(unavailable); }

bool write_windows_png(const World&, const std::string&, std::string* error, const PictureOptions&) {
    if (error != nullptr) *error = unavailable;
    return false;
}

}  // namespace simhost
