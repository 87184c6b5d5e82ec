#pragma once

// Sampling of the user's own aircraft: the datarefs read, the height above the terrain, the
// State packet sent at every send, and the aircraft's path and size learnt at each load.

#include <cstdint>
#include <string>
#include <vector>

#include "plugin/lights.h"
#include "proto/packet.h"
#include "xplm/host_types.h"

namespace corvane {

// Dataref handles of the own aircraft, looked up once at start; a missing one is null.
struct OwnRefs {
    xp::DataRef latitude, longitude, elevation, y_agl;
    xp::DataRef local_x, local_y, local_z;
    xp::DataRef true_theta, true_phi, true_psi;
    xp::DataRef onground_any, groundspeed, indicated_airspeed, vh_ind_fpm, g_nrml, is_in_replay;
    xp::DataRef gear_deploy, flap1, flap2, speedbrake, slat1, wingsweep, throttle;
    LightRefs lights{};
    xp::DataRef semilen, size_x;

    static OwnRefs find();
};

// The user's own aircraft: its datarefs, what it is, and the sequence of the States sent of it.
struct OwnAircraft {
    OwnRefs own_refs{};
    std::string acf_full_path;             // the .acf file as the simulator gives it
    std::string acf_path;                  // the same relative to the X-Plane folder, as Hello sends it
    float half_span = 8.0f;                // m, the size the others use for us
    xp::ProbeRef terrain_probe = nullptr;  // the Y probe made at start; null when there is none
    std::uint32_t last_seq = 0;            // sequence number of the last State sent, 0 before the first
};

// Where the own aircraft is now.
struct OwnPosition {
    double lat = 0, lon = 0;  // degrees
    double elev = 0;          // m above sea level
};
OwnPosition own_position(const OwnRefs& refs);

// Re-reads the own aircraft's path and size at a (re)load and logs them.
void read_aircraft(OwnAircraft& own, const std::string& system_folder);

// Height above the terrain under the aircraft, never negative; the simulator's own figure when
// the terrain probe misses.
float height_above_terrain(const OwnAircraft& own);

// One State of the own aircraft at plug-in time now; takes the next sequence number.
State sample_state(OwnAircraft& own, std::uint32_t own_id, double now, std::vector<MissileEntry> missiles);

}  // namespace corvane
