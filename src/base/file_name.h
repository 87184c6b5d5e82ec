#pragma once

// File names are UTF-8 text everywhere inside the plug-in; the system's own form (wide characters
// on Windows) appears only where a file is opened. std::filesystem::path made from a plain string
// reads it in the locale's or the system's code page on Windows, so every name crossing between
// text and path goes through these two.

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane {

// The path named by UTF-8 text.
inline std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The path as UTF-8 text.
inline std::string utf8_name(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The path as UTF-8 text with "/" between its parts, as the simulator's native paths are written
// on every system.
inline std::string generic_utf8_name(const std::filesystem::path& path) {
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace corvane
