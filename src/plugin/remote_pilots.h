#pragma once

// Merging the packets of both roads into the remote pilot table, forgetting pilots that left or
// went quiet, announcing ourselves with a Hello, and saying goodbye with a Bye.

#include <cstdint>
#include <string>
#include <vector>

#include "proto/packet.h"

namespace corvane {

struct PluginState;

// Takes every packet received since the last frame into the table; returns the hits aimed at us.
std::vector<Hit> process_incoming(PluginState& state, double now);

void remove_pilot(PluginState& state, std::uint32_t id);

// A log line that pilot `id` caused (0: the pilots together), within the bounded allowance.
void pilot_log(PluginState& state, std::uint32_t id, const std::string& text, double now);

// Removes, with a log line, every pilot silent for more than 20 s.
void expire_pilots(PluginState& state, double now);

// Sends our Hello on each road when it is due.
void announce(PluginState& state, double now);

// Makes the next Hello due at once on both roads.
void request_hello(PluginState& state, double now);

// Tells the others that we leave: a Bye to the UDP peers and, when flying with everyone, to the
// relay; then takes us off the web map. What is closed sends nothing.
void say_goodbye(PluginState& state);

}  // namespace corvane
