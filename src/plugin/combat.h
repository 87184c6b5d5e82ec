#pragma once

// Combat in the flight loop: the effect objects, our missiles into every State, the others'
// missiles drawn, the hits we score and take, mid-air collisions, damage and repair.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <vector>

#include "proto/packet.h"
#include "weapons/collision.h"
#include "weapons/damage.h"
#include "weapons/effects.h"
#include "weapons/missiles.h"
#include "weapons/seen_hits.h"

namespace corvane {

struct PluginState;

struct Combat {
    weapons::WeaponRefs weapon_refs{};
    weapons::OwnWeapons own_weapons;
    std::vector<weapons::GeoPoint> detonations;  // own missiles that exploded since the last check
    weapons::EffectObjects objects;
    weapons::LocalOrigin local_origin;  // tells when the puffs and blasts must be placed again
    // The remote pilots' missiles, by pilot id: kept beside the pilot table (which knows nothing
    // of the simulator's instances) and removed with the pilot.
    std::map<std::uint32_t, weapons::PilotMissiles> remote_missiles;
    weapons::DamageState damage_state;
    double last_collision = -std::numeric_limits<double>::infinity();  // s, flight-loop time
    std::uint32_t hit_seq = 1;                                        // seq of the next Hit sent
    weapons::SeenHits seen_hits;
};

// Start-up: writes the effect files into the objects folder; a failure is one log line.
void write_effects(const std::filesystem::path& objects_dir);
// Start-up: the weapon datarefs, the damage record and the loaded effect objects.
void start_combat(PluginState& state, const std::filesystem::path& objects_dir);
// Stop: the effect objects unloaded (every instance is gone with the pilots by then).
void stop_combat(PluginState& state);

// Our weapons in flight, for the State about to be sent.
std::vector<MissileEntry> sample_weapons(PluginState& state, double now);
// A received State's missiles, for the pilot with this id.
void merge_missiles(PluginState& state, std::uint32_t id, const State& received, double now);
// Every remote pilot's missiles, puffs and blasts, in step with the pilot's drawn aircraft.
void draw_missiles(PluginState& state, double now);
// Missiles of the pilot with this id still flying.
int missiles_in_flight(const PluginState& state, std::uint32_t id);

void check_my_hits(PluginState& state, double now);
void check_collisions(PluginState& state, double now);
void apply_hits(PluginState& state, const std::vector<Hit>& hits, double now);
void repair_aircraft(PluginState& state, double now);
void send_hit(PluginState& state, std::uint32_t id, std::uint8_t cause, float dist, double now);

}  // namespace corvane
