#pragma once

// The simulator's 19 multiplayer aircraft: taken while anybody is connected and given back when
// nobody is, handed to the nearest pilots, and moved to each pilot's smoothed state every frame.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "config/config.h"
#include "models/models.h"
#include "plugin/lights.h"
#include "plugin/own_aircraft.h"
#include "plugin/remote_pilot.h"
#include "xplm/host.h"
#include "xplm/host_types.h"

namespace corvane {

inline constexpr int plane_count = 19;
// Pilots farther than this are shown only when reached directly.
inline constexpr double traffic_range_nm = 100.0;
// Planes that pilots not proven may hold at most, nearest first: the rest stay for the proven.
inline constexpr std::size_t unproven_plane_limit = 3;

// Dataref handles of one multiplayer plane; a name this simulator lacks is null.
struct PlaneRefs {
    xp::DataRef x, y, z, the, phi, psi, gear_deploy, flap_ratio, flap_ratio2, spoiler_ratio, speedbrake_ratio,
        slat_ratio, wing_sweep, throttle;
    LightRefs lights{};

    static PlaneRefs find(int plane_index);
};

// Where a plane was put, in the simulator's local frame.
struct PlanePose {
    std::uint32_t pilot = 0;     // whom the plane shows
    const RemotePilot* entry = nullptr;  // its entry in the table, valid for the frame
    double x = 0, y = 0, z = 0;  // m
    float psi = 0;               // degrees in the local frame, as the plane's "psi" dataref takes it
};

// A pilot in this frame's ranking. `pilot` is its entry in the table, valid until the table
// changes: the ranking is for the slots step and the steps right after it in the same frame.
struct Ranked {
    double distance = 0;  // nm from the own aircraft
    std::uint32_t id = 0;
    RemotePilot* pilot = nullptr;
    bool proven = false;  // the pilot's, when ranked: ordering many needs no look into each entry
};

struct Slots {
    std::array<PlaneRefs, plane_count> plane_refs{};  // element k belongs to plane k + 1
    xp::DataRef planepath_ref = nullptr;
    xp::PlanesAvailableCallback on_planes_available =
        nullptr;  // the host's call when another plug-in lets go
    bool planes_acquired = false;
    bool planes_waiting = false;
    std::array<bool, plane_count> slot_used{};
    int active_count = -1;  // last count given to the simulator; -1 forces the next call
    // The planes moved in this frame's step, by slot: where each was put.
    std::array<std::optional<PlanePose>, plane_count> poses{};
    // TCAS targets supplied beside the planes (indices 1 to this): the active count covers them.
    int tcas_targets = 0;
    models::ModelContext models;
    // Kept from frame to frame so that the step allocates nothing.
    std::vector<Ranked> ranking;     // every pilot with a sample, in the table's order
    std::vector<Ranked> candidates;  // who may be drawn, the best 19 first in the order of preference
    std::vector<Ranked> selected;    // the pilots to draw
    std::vector<Ranked> waiting;     // among the best candidates, still waiting for a plane
    std::vector<std::size_t> surplus;  // places in `candidates` of holders beyond the best

    static Slots find(const std::string& system_folder, std::uint32_t xp_build,
                      xp::PlanesAvailableCallback on_planes_available);
};

// Gives the planes to the best pilots and moves each to its smoothed state, `config.delay` s
// behind its clock. The best: those that said hello and are within 100 nm or reached directly,
// proven pilots nearest first, then the nearest three of the others. A pilot keeps its plane while it is
// among them; a better one without a plane takes it at once when it is proven and the holder is
// not, else after being among the best 19 for 5 s: a burst of newcomers never takes the plane of
// a pilot flying with us, and the pilots drawn do not flicker as the order changes. Returns whether a pilot reached only through the relay is within 40 nm,
// which paces what we send the relay.
bool slots_step(Slots& slots, Pilots& pilots, const OwnAircraft& own, const Config& config, double now);
// Gives the planes back, with a log line, when they were ours.
void release_planes(Slots& slots);
// A true heading in the local frame, whose north lies `north_offset` degrees from -z: 0 to 360.
float local_heading(float north_offset, float heading);
// Frees plane slot k: the plane goes out of sight at once.
void free_slot(Slots& slots, int k);

// The order of preference for a plane or a TCAS target: proven pilots first, each nearest first
// (by id among equals).
bool ranks_before(const Ranked& a, const Ranked& b);
// Puts the best `n` of `list` first, in that order; the others follow in no order. Only the few
// best of many pilots matter, and sorting them all every frame would cost most of the frame.
void put_best_first(std::vector<Ranked>& list, std::size_t n);

// Empties this frame's ranking and the lists drawn from it, as a pilot leaving the table must.
void forget_ranking(Slots& slots);

}  // namespace corvane
