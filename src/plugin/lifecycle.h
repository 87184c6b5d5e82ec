#pragma once

// Start-up, shut-down, and the start and stop of the network services.

#include <cstdint>
#include <memory>
#include <optional>

#include "base/result.h"
#include "plugin/plugin_state.h"

namespace corvane {

// Builds the plug-in state; throws on an internal fault.
std::unique_ptr<PluginState> start_plugin();

// Opens and closes the network services.
void start_services(PluginState& state);
void stop_services(PluginState& state);

// How long a restart of the services tries, frame by frame, to have a port back from the thread
// of the previous UDP link or local map server before the port counts as busy.
constexpr double port_retry_wait = 2.0;  // s

// Whether a port that a stopping thread of ours still holds (ErrorKind::not_yet) is worth
// another try at a later frame: `until` notes when the tries end, and is cleared once they do.
bool try_port_again(std::optional<double>& until, ErrorKind kind, double now);

// Closes a running UDP link, then opens one on `port`, or reports the port busy. While our previous link
// still holds the port it only notes `udp_retry_until`; the frame calls it again until then.
void open_udp_link(Links& links, std::uint16_t port, double now);

// Stops a running local map server, then starts one on the `map_port` of the settings unless it
// is 0, letting the pages of `map_origins` read; a port that cannot be had is logged and shown on
// the status line. While our previous server still holds the port it only notes
// `map_retry_until`; the frame calls it again until then.
void start_local_map(Links& links, const Config& config, double now);

// Says goodbye on both roads and takes us off the web map: when the services stop, and at the
// start of a replay.
void leave_the_others(PluginState& state);

// The releases of what the state holds in the host, before it is dropped at stop.
void release_host_resources(PluginState& state);

// A random non-zero id for this run.
std::uint32_t make_own_id();

}  // namespace corvane
