#pragma once

// Pictures of what the plug-in's windows drew: the boxes and strings captured in the last
// `World::draw_windows()`, and the shown widgets (windows, captions, text fields, buttons, check
// boxes) above them, rendered over a sky-and-ground background and written as a PNG, so a person
// can see what the pilot would see.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "world.h"
#include "base/result.h"

namespace simhost {

// A rectangle in the simulator's global desktop coordinates (origin bottom left, y upwards).
struct ScreenRect {
    int left = 0, top = 0, right = 0, bottom = 0;
};

struct PictureOptions {
    // The part of the screen to show; empty = the whole desktop (`World::screen`).
    std::optional<ScreenRect> region;
    // Show only the visible windows (and what they drew) plus `margin` pixels around them;
    // ignored when `region` is given. With no visible window the whole desktop is shown.
    bool crop_to_windows = false;
    int margin = 20;
    // TrueType font for every string; empty = the first of `default_font_paths()` that exists.
    std::string font_path;
    int font_pixels = 12;  // em size: about 9 px capitals and a 7 px advance, like the basic font
    // The widgets' proportional font; empty = the first of `default_widget_font_paths()` found.
    std::string widget_font_path;
    int widget_font_pixels = 11;
};

// 8-bit RGB, rows from the top of the picture down.
struct Picture {
    int width = 0, height = 0;
    ScreenRect area;  // the screen rectangle the picture shows
    std::vector<std::uint8_t> rgb;
};

// Where a stand-in for the simulator's basic font is looked for (Debian's DejaVu, then macOS's).
const std::vector<std::string>& default_font_paths();
// Where a stand-in for the widgets' proportional font is looked for.
const std::vector<std::string>& default_widget_font_paths();

// Renders the visible windows' last drawing. Fails with the reason when no font can be loaded or
// the area is empty.
corvane::Result<Picture> render_windows(const World& world, const PictureOptions& options = {});

// Writes the picture as a PNG file (8-bit RGB, zlib-compressed).
corvane::Status write_png(const Picture& picture, const std::string& path);

// Both at once; false with the reason in `error` (when given) on any failure.
bool write_windows_png(const World& world, const std::string& path, std::string* error,
                       const PictureOptions& options = {});

}  // namespace simhost
