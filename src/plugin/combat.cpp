#include "plugin/combat.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "base/file_name.h"
#include "base/text.h"
#include "plugin/remote_pilots.h"
#include "xplm/host.h"

namespace corvane {
namespace {

using weapons::GeoPoint;
using weapons::ground_distance;
using weapons::Pose;

constexpr std::uint8_t cause_missile = 0;
constexpr std::uint8_t cause_collision = 1;
constexpr double collision_pause = 10.0;       // s between two collisions
constexpr double hit_margin = 20.0;            // m beyond the target's size that still counts
constexpr double collision_heard = 1.0;        // s: only pilots heard this recently can collide
constexpr double plausible_heard = 5.0;        // s: a shooter silent longer is nowhere near
constexpr double plausible_collision = 600.0;  // m
constexpr double plausible_missile = 2000.0;   // m
constexpr float default_half_span = 8.0f;      // m, a pilot that never told us
constexpr double max_hit_dist = 100.0;         // m
// A pilot the last ranking found farther than this, no longer than ranking_valid ago, cannot
// touch us: two aircraft close by at most a few hundred m in that time, and boxes touch within
// 150 m.
constexpr double far_nm = 1.0;
constexpr double ranking_valid = 1.0;  // s
constexpr double infinity = std::numeric_limits<double>::infinity();

GeoPoint point_of(const State& s) { return {s.lat, s.lon, s.elev}; }

float remote_half_span(const RemotePilot& pilot) {
    return pilot.half_span > 0.0f ? pilot.half_span : default_half_span;
}

Pose own_pose(const OwnAircraft& own) {
    const OwnRefs& r = own.own_refs;
    return {get_double(r.latitude), get_double(r.longitude), get_double(r.elevation), get_float(r.true_psi),
            get_float(r.true_theta), get_float(r.true_phi), own.half_span};
}

Pose remote_pose(const State& s, const RemotePilot& pilot) {
    return {s.lat, s.lon, s.elev, s.heading, s.pitch, s.roll, remote_half_span(pilot)};
}

// The smaller distance from p to the pilot as drawn and as last heard; infinity without either.
double distance_to_pilot(const GeoPoint& p, const RemotePilot& pilot, double now) {
    double d = infinity;
    if (pilot.drawn_state) d = ground_distance(p, point_of(*pilot.drawn_state));
    if (auto at = pilot.track.position(now, 0.0)) d = std::min(d, ground_distance(p, {at->lat, at->lon, at->elev}));
    return d;
}

// The distance to us from the nearest of the shooter's missiles heard recently.
double nearest_missile(const Combat& combat, std::uint32_t shooter, const GeoPoint& own, double now) {
    double d = infinity;
    const auto found = combat.remote_missiles.find(shooter);
    if (found == combat.remote_missiles.end()) return d;
    for (const auto& [slot, r] : found->second) {
        if (now - r.heard > plausible_heard) continue;
        d = std::min(d, ground_distance({r.entry.lat, r.entry.lon, r.entry.elev}, own));
    }
    return d;
}

std::string distance_text(double d) { return std::isfinite(d) ? format_fixed(d, 0) : "inf"; }

std::string join(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

// How far we are from anything of the shooter's that could have done this; infinity when the
// shooter has been silent.
double plausibility_distance(const Combat& combat, const OwnAircraft& own_aircraft, const Hit& h,
                             const RemotePilot& shooter, double now) {
    if (now - shooter.last_heard > plausible_heard) return infinity;
    const GeoPoint own = weapons::point_of(own_pose(own_aircraft));
    if (h.cause == cause_collision) return distance_to_pilot(own, shooter, now);
    return nearest_missile(combat, h.shooter, own, now);
}

void apply_hit(Combat& c, PilotLines& lines, const OwnAircraft& own, bool damage, Notices& notices,
               const Hit& h, const RemotePilot& shooter, double now) {
    const double limit = h.cause == cause_collision ? plausible_collision : plausible_missile;
    const double distance = plausibility_distance(c, own, h, shooter, now);
    if (!(distance <= limit)) {
        // Anybody who knows a pilot's id can send these: they count against that pilot's log lines.
        pilot_log(lines, h.shooter,
                  "ignored a hit from " + shooter.cs + ": nothing of theirs near us (" +
                      distance_text(distance) + " m)",
                  now);
        return;
    }
    const double d = std::isfinite(h.dist) ? std::clamp(static_cast<double>(h.dist), 0.0, max_hit_dist) : 0.0;
    if (h.cause == cause_collision) {
        if (now - c.last_collision < collision_pause) return;
        c.last_collision = now;
        if (damage) {
            notify(notices, shooter.cs + " collided with you: " + weapons::collision_damage(c.damage_state),
                   now);
        } else {
            notify(notices, shooter.cs + " hit you (damage off)", now);
        }
        return;
    }
    if (!damage) {
        notify(notices, shooter.cs + " hit you (damage off)", now);
        return;
    }
    const std::string text = join(weapons::missile_damage(c.damage_state, d));
    log("damage: " + text);
    notify(notices, shooter.cs + " hit you: " + text, now);
}

void queue_hit(Combat& c, std::uint32_t own_id, std::uint32_t target, std::uint8_t cause, float dist) {
    c.hits_out.push_back(Hit{c.hit_seq++, own_id, target, cause, dist});
}

}  // namespace

void write_effects(const std::filesystem::path& objects_dir) {
    if (Status s = weapons::write_effect_files(objects_dir); !s) {
        log("cannot write " + utf8_name(objects_dir) + ": " + s.error());
    }
}

void start_combat(Combat& c, const std::filesystem::path& objects_dir, const std::string& system_folder) {
    c.weapon_refs = weapons::WeaponRefs::find();
    if (!c.weapon_refs.usable()) log("weapon datarefs not found in this X-Plane - our missiles won't be sent");
    c.damage_state = weapons::DamageState::create(weapons::clock_seed());
    c.objects.load(objects_dir, system_folder);
}

void stop_combat(Combat& c) {
    c.remote_missiles.clear();
    c.objects.unload();
}

std::vector<MissileEntry> sample_weapons(Combat& c, bool weapons_log, double now) {
    return weapons::sample_weapons(c.weapon_refs, c.own_weapons, weapons_log, now, c.detonations);
}

void merge_missiles(Combat& c, std::uint32_t id, const State& received, double now) {
    if (received.missiles.empty() && c.remote_missiles.count(id) == 0) return;
    weapons::merge_missiles(c.remote_missiles[id], received, now);
}

void draw_missiles(Combat& c, const Pilots& pilots, double delay, double now) {
    if (c.remote_missiles.empty()) return;
    const bool origin_moved = c.local_origin.moved();
    for (auto it = c.remote_missiles.begin(); it != c.remote_missiles.end();) {
        const auto pilot = pilots.by_id.find(it->first);
        if (pilot == pilots.by_id.end()) {
            it = c.remote_missiles.erase(it);
            continue;
        }
        if (const auto offset = pilot->second.track.clock_offset) {
            const double shown_t = now - *offset - delay;
            weapons::draw_pilot_missiles(it->second, shown_t, c.objects, now, origin_moved);
        }
        it = it->second.empty() ? c.remote_missiles.erase(it) : std::next(it);
    }
}

int missiles_in_flight(const Combat& c, std::uint32_t id) {
    const auto found = c.remote_missiles.find(id);
    return found == c.remote_missiles.end() ? 0 : weapons::missiles_in_flight(found->second);
}

void check_my_hits(Combat& c, const Pilots& pilots, std::uint32_t own_id, Notices& notices, double now) {
    std::vector<GeoPoint> detonations;
    detonations.swap(c.detonations);
    if (detonations.empty()) return;
    struct Scored {
        std::uint32_t id;
        std::string cs;
        double distance;
    };
    std::vector<Scored> scored;
    for (const GeoPoint& d : detonations) {
        for (const auto& [id, pilot] : pilots.by_id) {
            if (!pilot.hello_seen) continue;
            const double distance = distance_to_pilot(d, pilot, now);
            if (distance < weapons::aircraft_size(remote_half_span(pilot)) + hit_margin) {
                scored.push_back({id, pilot.cs, distance});
            }
        }
    }
    for (const Scored& s : scored) {
        queue_hit(c, own_id, s.id, cause_missile, static_cast<float>(s.distance));
        notify(notices, "you hit " + s.cs + " (" + format_fixed(s.distance, 0) + " m)", now);
    }
}

void check_collisions(Combat& c, const Pilots& pilots, const OwnAircraft& own_aircraft, bool damage,
                      std::uint32_t own_id, Notices& notices, double now) {
    if (now - c.last_collision < collision_pause) return;
    const Pose own = own_pose(own_aircraft);
    const bool own_on_ground = get_int(own_aircraft.own_refs.onground_any) != 0;
    for (const auto& [id, pilot] : pilots.by_id) {
        if (!pilot.hello_seen || now - pilot.last_heard > collision_heard) continue;
        // Where the slots step last found it tells, for nearly all, that it is far beyond
        // touching: nothing closes a nautical mile in the second since.
        if (pilot.ranked_at && now - *pilot.ranked_at < ranking_valid && pilot.ranked_nm > far_nm) continue;
        const std::optional<Position> at = pilot.track.position(now, 0.0);
        if (!at || !weapons::within_reach(own, {at->lat, at->lon, at->elev}, remote_half_span(pilot))) continue;
        const std::optional<State> s = pilot.track.sample(now, 0.0);
        if (!s || (own_on_ground && s->on_ground)) continue;
        if (!weapons::collides(own, remote_pose(*s, pilot))) continue;
        c.last_collision = now;
        queue_hit(c, own_id, id, cause_collision, 0.0f);
        if (damage) {
            notify(notices, "collision with " + pilot.cs + ": " + weapons::collision_damage(c.damage_state),
                   now);
        } else {
            notify(notices, "collision with " + pilot.cs + " (damage off)", now);
        }
        return;
    }
}

void apply_hits(Combat& c, Pilots& pilots, const OwnAircraft& own, bool damage, Notices& notices,
                const std::vector<Hit>& hits, double now) {
    for (const Hit& h : hits) {
        // A shooter that never said who it is (a Hit alone makes a table entry) is dropped
        // silently, before it can take room among the seen hits.
        const auto shooter = pilots.by_id.find(h.shooter);
        if (shooter == pilots.by_id.end() || !shooter->second.hello_seen) continue;
        if (!c.seen_hits.insert(h.shooter, h.seq)) continue;
        apply_hit(c, pilots.lines, own, damage, notices, h, shooter->second, now);
    }
}

void repair_aircraft(Combat& c, Notices& notices, double now) {
    weapons::repair(c.damage_state);
    notify(notices, "aircraft repaired", now);
}

}  // namespace corvane
