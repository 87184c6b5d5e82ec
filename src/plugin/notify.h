#pragma once

#include <string>

namespace corvane {

struct PluginState;

// Tells the pilot something: written to the log and kept for the pilot list's notices.
void notify(PluginState& state, const std::string& text);

}  // namespace corvane
