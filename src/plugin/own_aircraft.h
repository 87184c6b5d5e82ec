#pragma once

// Sampling of the user's own aircraft: the datarefs read, the height above the terrain, the
// State packet sent at every send, and the aircraft's path and size learnt at each load.

#include <string>
#include <vector>

#include "proto/packet.h"
#include "xplm/host_types.h"

namespace corvane {

struct PluginState;

// Dataref handles of the own aircraft, looked up once at start; a missing one is null.
struct OwnRefs {
    xp::DataRef latitude, longitude, elevation, y_agl;
    xp::DataRef local_x, local_y, local_z;
    xp::DataRef true_theta, true_phi, true_psi;
    xp::DataRef onground_any, groundspeed, indicated_airspeed, vh_ind_fpm, g_nrml, is_in_replay;
    xp::DataRef gear_deploy, flap1, flap2, speedbrake, slat1, wingsweep, throttle;
    xp::DataRef beacon, landing_lights, nav_lights, strobe, taxi_light;
    xp::DataRef semilen, size_x;

    static OwnRefs find();
};

// Re-reads the own aircraft's path and size at a (re)load and logs them.
void read_aircraft(PluginState& state);

// Height above the terrain under the aircraft, never negative; the simulator's own figure when
// the terrain probe misses.
float height_above_terrain(const PluginState& state);

// One State of the own aircraft at plug-in time now; takes the next sequence number.
State sample_state(PluginState& state, double now, std::vector<MissileEntry> missiles);

}  // namespace corvane
