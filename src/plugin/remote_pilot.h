#pragma once

// One other pilot whose packets reach us, directly or through the relay, keyed by its sender id.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "interp/glide.h"
#include "interp/track.h"
#include "net/pilot_lines.h"
#include "net/socket_address.h"
#include "proto/packet.h"

namespace corvane {

struct RemotePilot {
    // What the frame's walks over the whole table read of every pilot (expiry, ranking, the
    // planes, collisions) comes first, so that a walk reads a few neighbouring cache lines of each.
    double last_heard = 0.0;
    // The distance (nm) from us that the slots step found, at the plug-in time it did: later steps
    // of that frame read it rather than working it out again.
    double ranked_nm = 0.0;
    std::optional<double> ranked_at;  // s
    // s: since when the pilot, without a plane, would be drawn in place of one that holds a plane
    std::optional<double> wanted_since;
    std::optional<int> slot;                // multiplayer slot index (plane slot + 1)
    bool hello_seen = false;
    // Proven: its latest packet came through the relay, from a configured peer, or from an address
    // that echoed our challenge (so it receives what we send). Only a proven pilot is a TCAS
    // target, and proven pilots are preferred for the table and the planes over the others, whom
    // anybody can forge by the thousand.
    bool proven = false;
    std::optional<double> state_heard;  // s: when its newest State arrived
    std::size_t frame_states = 0;  // how many of this frame's States went into the track
    std::size_t sent_at = 0;       // its place in Pilots::sent_states while frame_states > 0
    Track track;
    std::optional<SocketAddress> direct_addr;  // absent when the latest packet came through the relay
    std::optional<State> drawn_state;       // the sample last written to the slot
    Velocity drawn_velocity;                // m/s, the track's at the moment of that sample
    std::string cs = "?";                   // callsign from the latest Hello
    std::string acf;                        // aircraft path from the latest Hello
    std::optional<std::string> drawn_acf;   // the acf the slot's model was chosen for
    Glide glide;                            // carries the drawn plane over jumps of its track
    std::uint32_t build = 0;
    float half_span = 0.0f;
    double next_model_choice = 0.0;  // s; the slot's model is set at most once in a few seconds
    bool model_waiting = false;      // drawn with a fallback until the aircraft index is ready
    std::optional<State> surplus;  // the newest of this frame's States beyond the share
    double surplus_arrived = 0.0;  // s, plug-in time the surplus State arrived
};

// The remote pilot table. Its ids come from the network, so it is bounded: past the limit, new
// ids are refused until an entry leaves or times out; one UDP source address speaks for a few ids
// at a time (a copy of the plug-in speaks for exactly one from its address); one sending host
// (an IPv4 address or an IPv6 /64) holds only a few ids it has not proven, and a few more in all;
// and all the hosts together hold only a small share of the table unproven, so forged ids, from
// however many addresses, cannot crowd out the pilots already flying with us. Configured peers
// and pilots met through the relay are not counted against their host.
struct Pilots {
    static constexpr std::size_t limit = 1000;
    static constexpr std::size_t ids_per_address = 4;
    // A LAN of pilots behind one address shows each as its own port of one host: eight may start
    // at once, and each proves itself within seconds and makes room for the next; more than
    // sixteen behind one address fly together through the relay.
    static constexpr std::size_t unproven_per_host = 8;
    static constexpr std::size_t ids_per_host = 16;
    // Unproven ids in the table from all hosts together; a copy proves itself within a round
    // trip of its first packet, so only forged ids and copies of the older wire stay among them.
    static constexpr std::size_t unproven_limit = 64;
    // States of one pilot a frame takes in full (a real sender has about one a frame, a few after
    // a slow frame); of any more only the newest goes into the track.
    static constexpr std::size_t states_per_frame = 4;
    std::map<std::uint32_t, RemotePilot> by_id;
    // A pilot with a State in the frame being taken in, found again at the end of the frame
    // without a look-up; `pilot` is null once it left the table in that frame.
    struct Sent {
        std::uint32_t id = 0;
        RemotePilot* pilot = nullptr;
    };
    std::vector<Sent> sent_states;
    PilotLines lines;  // the log allowance of lines about pilots
};

}  // namespace corvane
