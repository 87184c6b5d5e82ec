#pragma once

// Missiles seen by everyone: the own weapons in flight read into every State, and the other
// pilots' missiles flown along their reports with smoke puffs behind them and a blast at the end.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "proto/packet.h"
#include "weapons/collision.h"
#include "weapons/effects.h"
#include "xplm/host_types.h"

namespace corvane::weapons {

inline constexpr int weapon_slots = 25;  // the simulator's weapon arrays

// sim/weapons/* handles; a missing one is null.
struct WeaponRefs {
    xp::DataRef weapon_count, action_mode, type, x, y, z, vx, vy, vz;

    static WeaponRefs find();
    // Whether our missiles can be sent at all.
    bool usable() const { return action_mode && x && vx; }
};

// Per own weapon slot, what the previous samplings saw.
struct OwnWeapons {
    std::array<int, weapon_slots> last_mode{};
    std::array<double, weapon_slots> mode2_since{};  // s, flight-loop time of the change 1 -> 2
    std::array<int, weapon_slots> logged_mode{};
};

// The own weapons in flight, in slot order; the points where missiles just exploded are
// appended to `detonations`.
std::vector<MissileEntry> sample_weapons(const WeaponRefs& refs, OwnWeapons& own, bool weapons_log, double now,
                                         std::vector<GeoPoint>& detonations);

struct Puff {
    Inst inst;
    GeoPoint at;
    double born = 0;  // s, flight-loop time
};

struct Blast {
    Inst inst;
    GeoPoint at;
    double started = 0;  // s, flight-loop time
};

// One weapon slot of a remote pilot.
struct RemoteMissile {
    std::uint8_t slot = 0;
    std::optional<Inst> body;
    std::optional<Blast> blast;
    std::deque<Puff> puffs;  // oldest first
    MissileEntry entry;      // the newest report
    double entry_t = 0;      // s, sender clock of the packet that carried `entry`
    // The newest report in flight: the body flies on it until an explosion reported ahead of
    // the shown time is due, instead of waiting at the blast point.
    std::optional<MissileEntry> flying;
    double flying_t = 0;     // s, sender clock
    double heard = 0;        // s, flight-loop time of the last packet that mentioned the slot
    double last_puff = 0;    // s, flight-loop time
    GeoPoint pos;            // where the body was last drawn
    float pitch = 0, heading = 0;  // degrees, the body's last attitude
    bool done = false;       // exploded or lost: only its puffs and blast remain
};

using PilotMissiles = std::map<std::uint8_t, RemoteMissile>;

// Takes the missiles of a State received from the pilot.
void merge_missiles(PilotMissiles& missiles, const State& state, double now);

// Moves one pilot's missiles to sender time `shown_t`, drops puffs behind them and fades puffs
// and blasts. Puffs and blasts stand still: they are placed when they appear, and again when the
// simulator's local origin moved since the last frame.
void draw_pilot_missiles(PilotMissiles& missiles, double shown_t, const EffectObjects& objects, double now,
                         bool origin_moved);

// Missiles of the pilot still flying.
int missiles_in_flight(const PilotMissiles& missiles);

}  // namespace corvane::weapons
