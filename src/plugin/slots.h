#pragma once

// The simulator's 19 multiplayer aircraft: taken while anybody is connected and given back when
// nobody is, handed to the nearest pilots, and moved to each pilot's smoothed state every frame.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "models/models.h"
#include "plugin/lights.h"
#include "xplm/host.h"
#include "xplm/host_types.h"

namespace corvane {

struct PluginState;

inline constexpr int plane_count = 19;

// Dataref handles of one multiplayer plane; a name this simulator lacks is null.
struct PlaneRefs {
    xp::DataRef x, y, z, the, phi, psi, gear_deploy, flap_ratio, flap_ratio2, spoiler_ratio, speedbrake_ratio,
        slat_ratio, wing_sweep, throttle;
    LightRefs lights{};

    static PlaneRefs find(int plane_index);
};

struct Slots {
    std::array<PlaneRefs, plane_count> plane_refs{};  // element k belongs to plane k + 1
    xp::DataRef planepath_ref = nullptr;
    bool planes_acquired = false;
    bool planes_waiting = false;
    std::array<bool, plane_count> slot_used{};
    int active_count = -1;  // last count given to the simulator; -1 forces the next call
    models::ModelContext models;
    // Kept from frame to frame so that the step allocates nothing.
    std::vector<std::pair<double, std::uint32_t>> ranking;  // (distance in nm, pilot id), nearest first
    std::vector<std::uint32_t> selected;                    // the pilots to draw, nearest first

    static Slots find(const std::string& system_folder, std::uint32_t xp_build);
};

// Gives the nearest pilots the planes and moves each to its smoothed state. Returns whether a
// pilot reached only through the relay is within 40 nm, which paces what we send the relay.
bool slots_step(PluginState& state, double now);
void release_planes(PluginState& state);
void free_slot(PluginState& state, int k);

}  // namespace corvane
