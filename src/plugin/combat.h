#pragma once

// Combat in the flight loop: the effect objects, our missiles into every State, the others'
// missiles drawn, the hits we score and take, mid-air collisions, damage and repair.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <vector>

#include "plugin/notices.h"
#include "plugin/own_aircraft.h"
#include "plugin/remote_pilot.h"
#include "proto/packet.h"
#include "weapons/collision.h"
#include "weapons/damage.h"
#include "weapons/effects.h"
#include "weapons/missiles.h"
#include "weapons/seen_hits.h"

namespace corvane {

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
    std::vector<Hit> hits_out;  // hits we scored or collisions we had, for the frame to send
};

// Start-up: writes the effect files into the objects folder; a failure is one log line.
void write_effects(const std::filesystem::path& objects_dir);
// Start-up: the weapon datarefs, the damage record and the loaded effect objects.
void start_combat(Combat& combat, const std::filesystem::path& objects_dir, const std::string& system_folder);
// Stop: the remote missiles and the effect objects unloaded.
void stop_combat(Combat& combat);

// Our weapons in flight, for the State about to be sent.
std::vector<MissileEntry> sample_weapons(Combat& combat, bool weapons_log, double now);
// A received State's missiles, for the pilot with this id.
void merge_missiles(Combat& combat, std::uint32_t id, const State& received, double now);
// Every remote pilot's missiles, puffs and blasts, in step with the pilot's drawn aircraft
// (`delay` s behind the pilot's clock); the missiles of pilots who left go.
void draw_missiles(Combat& combat, const Pilots& pilots, double delay, double now);
// Missiles of the pilot with this id still flying.
int missiles_in_flight(const Combat& combat, std::uint32_t id);

// Our missiles that exploded near a pilot: a Hit for each into `hits_out`, and a notice.
void check_my_hits(Combat& combat, const Pilots& pilots, std::uint32_t own_id, Notices& notices, double now);
// A pilot touching us: a Hit into `hits_out`, the damage (unless `damage` is off) and a notice.
void check_collisions(Combat& combat, const Pilots& pilots, const OwnAircraft& own, bool damage,
                      std::uint32_t own_id, Notices& notices, double now);
// The hits aimed at us, weighed against what the shooter has near us and applied once each.
void apply_hits(Combat& combat, Pilots& pilots, const OwnAircraft& own, bool damage, Notices& notices,
                const std::vector<Hit>& hits, double now);
void repair_aircraft(Combat& combat, Notices& notices, double now);

}  // namespace corvane
