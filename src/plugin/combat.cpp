#include "plugin/combat.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "plugin/overlay.h"
#include "plugin/plugin_state.h"
#include "plugin/relay_gate.h"
#include "plugin/remote_pilots.h"
#include "xplm/host.h"
#include "base/text.h"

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
    if (auto s = pilot.track.sample(now, 0.0)) d = std::min(d, ground_distance(p, point_of(*s)));
    return d;
}

// The distance to us from the nearest of the shooter's missiles heard recently.
double nearest_missile(const PluginState& state, std::uint32_t shooter, const GeoPoint& own, double now) {
    double d = infinity;
    const auto found = state.combat.remote_missiles.find(shooter);
    if (found == state.combat.remote_missiles.end()) return d;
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
double plausibility_distance(const PluginState& state, const Hit& h, const RemotePilot& shooter, double now) {
    if (now - shooter.last_heard > plausible_heard) return infinity;
    const GeoPoint own = weapons::point_of(own_pose(state.own));
    if (h.cause == cause_collision) return distance_to_pilot(own, shooter, now);
    return nearest_missile(state, h.shooter, own, now);
}

void apply_hit(PluginState& state, const Hit& h, const RemotePilot& shooter, double now) {
    Combat& c = state.combat;
    const double limit = h.cause == cause_collision ? plausible_collision : plausible_missile;
    const double distance = plausibility_distance(state, h, shooter, now);
    if (!(distance <= limit)) {
        // Anybody who knows a pilot's id can send these: they count against that pilot's log lines.
        pilot_log(state, h.shooter,
                  "ignored a hit from " + shooter.cs + ": nothing of theirs near us (" + distance_text(distance) + " m)",
                  now);
        return;
    }
    const double d = std::isfinite(h.dist) ? std::clamp(static_cast<double>(h.dist), 0.0, max_hit_dist) : 0.0;
    if (h.cause == cause_collision) {
        if (now - c.last_collision < collision_pause) return;
        c.last_collision = now;
        if (state.config.damage) {
            notify(state, shooter.cs + " collided with you: " + weapons::collision_damage(c.damage_state), now);
        } else {
            notify(state, shooter.cs + " hit you (damage off)", now);
        }
        return;
    }
    if (!state.config.damage) {
        notify(state, shooter.cs + " hit you (damage off)", now);
        return;
    }
    const std::string text = join(weapons::missile_damage(c.damage_state, d));
    log("damage: " + text);
    notify(state, shooter.cs + " hit you: " + text, now);
}

}  // namespace

void write_effects(const std::filesystem::path& objects_dir) {
    if (Status s = weapons::write_effect_files(objects_dir); !s) {
        log("cannot write " + objects_dir.string() + ": " + s.error());
    }
}

void start_combat(PluginState& state, const std::filesystem::path& objects_dir) {
    Combat& c = state.combat;
    c.weapon_refs = weapons::WeaponRefs::find();
    if (!c.weapon_refs.usable()) log("weapon datarefs not found in this X-Plane - our missiles won't be sent");
    c.damage_state = weapons::DamageState::create(weapons::clock_seed());
    c.objects.load(objects_dir, state.system_folder);
}

void stop_combat(PluginState& state) {
    state.combat.remote_missiles.clear();
    state.combat.objects.unload();
}

std::vector<MissileEntry> sample_weapons(PluginState& state, double now) {
    Combat& c = state.combat;
    return weapons::sample_weapons(c.weapon_refs, c.own_weapons, state.config.weapons_log, now, c.detonations);
}

void merge_missiles(PluginState& state, std::uint32_t id, const State& received, double now) {
    if (received.missiles.empty() && state.combat.remote_missiles.count(id) == 0) return;
    weapons::merge_missiles(state.combat.remote_missiles[id], received, now);
}

void draw_missiles(PluginState& state, double now) {
    Combat& c = state.combat;
    if (c.remote_missiles.empty()) return;
    const bool origin_moved = c.local_origin.moved();
    for (auto it = c.remote_missiles.begin(); it != c.remote_missiles.end();) {
        const auto pilot = state.pilots.by_id.find(it->first);
        if (pilot == state.pilots.by_id.end()) {
            it = c.remote_missiles.erase(it);
            continue;
        }
        if (const auto offset = pilot->second.track.clock_offset) {
            const double shown_t = now - *offset - state.config.delay;
            weapons::draw_pilot_missiles(it->second, shown_t, c.objects, now, origin_moved);
        }
        it = it->second.empty() ? c.remote_missiles.erase(it) : std::next(it);
    }
}

int missiles_in_flight(const PluginState& state, std::uint32_t id) {
    const auto found = state.combat.remote_missiles.find(id);
    return found == state.combat.remote_missiles.end() ? 0 : weapons::missiles_in_flight(found->second);
}

void check_my_hits(PluginState& state, double now) {
    std::vector<GeoPoint> detonations;
    detonations.swap(state.combat.detonations);
    if (detonations.empty()) return;
    struct Scored {
        std::uint32_t id;
        std::string cs;
        double distance;
    };
    std::vector<Scored> scored;
    for (const GeoPoint& d : detonations) {
        for (const auto& [id, pilot] : state.pilots.by_id) {
            if (!pilot.hello_seen) continue;
            const double distance = distance_to_pilot(d, pilot, now);
            if (distance < weapons::aircraft_size(remote_half_span(pilot)) + hit_margin) {
                scored.push_back({id, pilot.cs, distance});
            }
        }
    }
    for (const Scored& s : scored) {
        send_hit(state, s.id, cause_missile, static_cast<float>(s.distance), now);
        notify(state, "you hit " + s.cs + " (" + format_fixed(s.distance, 0) + " m)", now);
    }
}

void check_collisions(PluginState& state, double now) {
    Combat& c = state.combat;
    if (now - c.last_collision < collision_pause) return;
    const Pose own = own_pose(state.own);
    const bool own_on_ground = get_int(state.own.own_refs.onground_any) != 0;
    for (const auto& [id, pilot] : state.pilots.by_id) {
        if (!pilot.hello_seen || now - pilot.last_heard > collision_heard) continue;
        const std::optional<State> s = pilot.track.sample(now, 0.0);
        if (!s || (own_on_ground && s->on_ground)) continue;
        if (!weapons::collides(own, remote_pose(*s, pilot))) continue;
        c.last_collision = now;
        const std::string cs = pilot.cs;
        send_hit(state, id, cause_collision, 0.0f, now);
        if (state.config.damage) {
            notify(state, "collision with " + cs + ": " + weapons::collision_damage(c.damage_state), now);
        } else {
            notify(state, "collision with " + cs + " (damage off)", now);
        }
        return;
    }
}

void apply_hits(PluginState& state, const std::vector<Hit>& hits, double now) {
    for (const Hit& h : hits) {
        // A shooter that never said who it is (a Hit alone makes a table entry) is dropped
        // silently, before it can take room among the seen hits.
        const auto shooter = state.pilots.by_id.find(h.shooter);
        if (shooter == state.pilots.by_id.end() || !shooter->second.hello_seen) continue;
        if (!state.combat.seen_hits.insert(h.shooter, h.seq)) continue;
        apply_hit(state, h, shooter->second, now);
    }
}

void repair_aircraft(PluginState& state, double now) {
    weapons::repair(state.combat.damage_state);
    notify(state, "aircraft repaired", now);
}

void send_hit(PluginState& state, std::uint32_t id, std::uint8_t cause, float dist, double now) {
    const Hit hit{state.combat.hit_seq++, state.own_id, id, cause, dist};
    const auto pilot = state.pilots.by_id.find(id);
    if (pilot == state.pilots.by_id.end()) return;
    std::vector<std::uint8_t> bytes = Packet{hit}.encode();
    if (const auto& to = pilot->second.direct_addr) {
        send_repeated(state.links.net.get(), state.links.peers, std::move(bytes), *to, now);
    } else if (state.links.online) {
        state.links.online->send_bin(std::move(bytes));
    }
}

}  // namespace corvane
