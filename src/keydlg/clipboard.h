#pragma once

// Reading the system clipboard: with the platform's own tool on Linux and macOS, with the Win32
// clipboard functions on Windows.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

#if !defined(_WIN32)
// The tools tried in order, each with its arguments: pbpaste on macOS; on Linux wl-paste
// (Wayland), then xclip, then xsel.
const std::vector<std::vector<std::string>>& clipboard_tools();
#endif

// How long the clipboard may keep the pilot's click waiting, over all tools together.
inline constexpr std::chrono::milliseconds clipboard_bound{1000};

// The clipboard's text (invalid UTF-8 replaced) from the first tool that exists and succeeds;
// none when none does. A tool still running at the bound is killed, and the clipboard counts
// as empty: a hung tool costs the caller at most the bound. On Windows: the clipboard's Unicode
// text, none when another program keeps the clipboard open past the bound.
std::optional<std::string> clipboard_text(std::chrono::milliseconds bound = clipboard_bound);

}  // namespace corvane
