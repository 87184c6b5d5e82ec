#pragma once

// One other pilot whose packets reach us, directly or through the relay, keyed by its sender id.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "interp/track.h"
#include "net/socket_address.h"
#include "proto/packet.h"

namespace corvane {

struct RemotePilot {
    Track track;
    std::optional<int> slot;                // multiplayer slot index (plane slot + 1)
    std::string cs = "?";                   // callsign from the latest Hello
    std::string acf;                        // aircraft path from the latest Hello
    std::optional<std::string> drawn_acf;   // the acf the slot's model was chosen for
    std::optional<State> drawn_state;       // the sample last written to the slot
    std::optional<SocketAddress> direct_addr;  // absent when the latest packet came through the relay
    double last_heard = 0.0;
    std::uint32_t build = 0;
    float half_span = 0.0f;
    bool hello_seen = false;
};

// The remote pilot table. Its ids come from the network, so it is bounded: past the limit, new
// ids are ignored until an entry leaves or times out.
struct Pilots {
    static constexpr std::size_t limit = 1000;
    std::map<std::uint32_t, RemotePilot> by_id;
};

}  // namespace corvane
