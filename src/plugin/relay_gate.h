#pragma once

// The plug-in's side of the relay connection: when to have one, and what "up" means.

namespace corvane {

struct Links;
struct PluginState;

// Drops the relay connection and, when the settings and the pilot key allow, starts a new one.
void start_online(PluginState& state);

// The relay connection exists and its handshake succeeded.
bool relay_up(const Links& links);

}  // namespace corvane
