#pragma once

// The lights a State carries, one bit each, for the own aircraft and the multiplayer planes alike.

#include <array>
#include <cstddef>

#include "xplm/host_types.h"

namespace corvane {

// The dataref name ending of each light, element b for bit b of a State's `lights`: after
// "sim/cockpit/electrical/" for the own aircraft, after "sim/multiplayer/position/planeN_" for
// multiplayer plane N.
inline constexpr std::array<const char*, 5> light_switches{
    "beacon_lights_on", "landing_lights_on", "nav_lights_on", "strobe_lights_on", "taxi_light_on"};

// One dataref handle per light, in bit order; a missing one is null.
using LightRefs = std::array<xp::DataRef, light_switches.size()>;

}  // namespace corvane
