#include "plugin/slots.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "base/file_name.h"
#include "base/text.h"
#include "plugin/geo.h"
#include "plugin/remote_pilots.h"
#include "xplm/host.h"

namespace corvane {
namespace {

constexpr double displace_after = 5.0;  // s among the best before taking a holder's plane
constexpr double near_relay_nm = 40.0;
constexpr double terrain_blend_top = 150.0;   // m above ground where the correction ends
constexpr double terrain_blend_span = 120.0;  // full correction at 30 m and below
constexpr double freed_plane_y = -10000.0;
// s between two model choices for one pilot: loading a model is heavy, and a pilot that
// alternates its aircraft in every Hello must not make every frame load one.
constexpr double model_choice_interval = 5.0;

xp::DataRef plane_dataref(int index, const char* suffix) {
    const std::string name = "sim/multiplayer/position/plane" + std::to_string(index) + "_" + suffix;
    return find_dataref(name.c_str());
}

void set_planepath(const Slots& slots, int index, int value) {
    if (!slots.planepath_ref) return;
    host_api().XPLMSetDatavi(slots.planepath_ref, &value, index, 1);
}

// The plane sits `agl` above our own terrain near the ground, blending to its sender's elevation
// between 30 and 150 m.
double corrected_y(xp::ProbeRef probe, const LocalPosition& at, float agl) {
    if (agl >= terrain_blend_top) return at.y;
    const std::optional<double> terrain = terrain_height(probe, at.x, at.y, at.z);
    if (!terrain) return at.y;
    const double w = std::clamp((terrain_blend_top - agl) / terrain_blend_span, 0.0, 1.0);
    return at.y + w * (*terrain + agl - at.y);
}

PlanePose write_plane(xp::ProbeRef probe, const PlaneRefs& refs, const Ranked& r, const State& s) {
    const LocalPosition at = local_position(s.lat, s.lon, s.elev);
    const PlanePose pose{r.id, r.pilot, at.x, corrected_y(probe, at, s.agl), at.z, local_heading(at.north_offset, s.heading)};
    set_double(refs.x, pose.x);
    set_double(refs.y, pose.y);
    set_double(refs.z, pose.z);
    set_float(refs.the, s.pitch);
    set_float(refs.phi, s.roll);
    set_float(refs.psi, pose.psi);
    set_floats(refs.gear_deploy, s.gear);
    set_float(refs.flap_ratio, s.flap);
    set_float(refs.flap_ratio2, s.flap2);
    set_float(refs.spoiler_ratio, s.spoiler);
    set_float(refs.speedbrake_ratio, s.speedbrake);
    set_float(refs.slat_ratio, s.slat);
    set_float(refs.wing_sweep, s.sweep);
    set_floats(refs.throttle, s.throttle);
    for (std::size_t bit = 0; bit < refs.lights.size(); ++bit) set_int(refs.lights[bit], (s.lights >> bit) & 1);
    return pose;
}

// Takes the planes when they are free; false while another plug-in holds them. Pilots coming and
// going decide when this runs, so its lines count as theirs.
bool acquire_planes(Slots& slots, PilotLines& lines, double now) {
    if (slots.planes_acquired) return true;
    if (slots.planes_waiting) return false;
    if (host_api().XPLMAcquirePlanes(nullptr, slots.on_planes_available, nullptr) == 0) {
        slots.planes_waiting = true;
        pilot_log(
            lines, 0,
            "multiplayer aircraft are used by another plugin (JoinFS, LiveTraffic, ...) - waiting for it to "
            "release them",
            now);
        return false;
    }
    slots.planes_acquired = true;
    slots.active_count = -1;
    pilot_log(lines, 0, "took over the multiplayer aircraft slots", now);
    return true;
}

// Gives the planes back; false when they were not ours.
bool give_back_planes(Slots& slots) {
    if (!slots.planes_acquired) return false;
    for (int i = 1; i <= plane_count; ++i) set_planepath(slots, i, 0);
    slots.slot_used.fill(false);
    host_api().XPLMReleasePlanes();
    slots.planes_acquired = false;
    slots.active_count = -1;
    return true;
}

using Ranking = std::vector<Ranked>;

// Every pilot with a sample and its distance, in the table's order, into the slots' reused list.
const Ranking& rank_pilots(Slots& slots, Pilots& pilots, const OwnPosition& own, double now) {
    Ranking& ranked = slots.ranking;
    ranked.clear();
    const RankingDistance from(own.lat, own.lon);
    for (auto& [id, pilot] : pilots.by_id) {
        if (const auto at = pilot.track.position(now, 0.0)) {
            const double distance = from.nm(at->lat, at->lon);
            pilot.ranked_nm = distance;
            pilot.ranked_at = now;
            // A distance that is no number counts as the farthest.
            ranked.push_back(
                {std::isnan(distance) ? std::numeric_limits<double>::infinity() : distance, id, &pilot, pilot.proven});
        }
    }
    return ranked;
}

// A pilot reached only through the relay is within 40 nm.
bool relay_pilot_near(const Ranking& ranked) {
    return std::any_of(ranked.begin(), ranked.end(),
                       [](const Ranked& r) { return r.distance < near_relay_nm && !r.pilot->direct_addr; });
}

// Who may be drawn, into the slots' reused list: pilots that said hello, within 100 nm or reached
// directly; proven ones first, each group nearest first, and only the nearest few of the others.
const Ranking& rank_candidates(Slots& slots, const Ranking& ranked) {
    Ranking& order = slots.candidates;
    order.clear();
    for (const Ranked& r : ranked) {
        if (r.pilot->hello_seen && (r.distance < traffic_range_nm || r.pilot->direct_addr)) order.push_back(r);
    }
    // The pilots not proven hold at most a few places, the nearest of them: the rest stay for the proven.
    const auto unproven = std::partition(order.begin(), order.end(), [](const Ranked& r) { return r.proven; });
    if (static_cast<std::size_t>(order.end() - unproven) > unproven_plane_limit) {
        const auto kept = unproven + static_cast<std::ptrdiff_t>(unproven_plane_limit);
        std::nth_element(unproven, kept, order.end(), ranks_before);
        order.erase(kept, order.end());
    }
    put_best_first(order, plane_count);
    return order;
}

// The pilots to draw, at most 19, into the slots' reused list; the best candidates still waiting
// for a plane into `slots.waiting`.
const Ranking& select_pilots(Slots& slots, const Ranking& ranked, double now) {
    const Ranking& order = rank_candidates(slots, ranked);
    const std::size_t best = std::min<std::size_t>(order.size(), plane_count);
    Ranking& selected = slots.selected;
    std::vector<std::size_t>& surplus = slots.surplus;
    selected.clear();
    surplus.clear();
    slots.waiting.clear();
    // Holders keep their planes, in order; the best of the others take the free ones.
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (!order[i].pilot->slot) continue;
        if (i < best) {
            selected.push_back(order[i]);
        } else {
            surplus.push_back(i);
        }
    }
    std::sort(surplus.begin(), surplus.end(), [&](std::size_t a, std::size_t b) { return ranks_before(order[a], order[b]); });
    for (const std::size_t i : surplus) selected.push_back(order[i]);
    for (std::size_t i = 0; i < best; ++i) {
        if (order[i].pilot->slot) continue;
        if (selected.size() < plane_count) {
            selected.push_back(order[i]);
        } else {
            slots.waiting.push_back(order[i]);
        }
    }
    // As many of the best wait as holders stand beyond the best: each, from the best, may take the
    // plane of the worst holder left.
    auto holder = surplus.rbegin();
    std::size_t still_waiting = 0;
    for (const Ranked& contender : slots.waiting) {
        const Ranked& held = order[*holder++];
        RemotePilot& pilot = *contender.pilot;
        if (!pilot.wanted_since) pilot.wanted_since = now;
        const bool preferred = pilot.proven && !held.pilot->proven;
        if (preferred || now - *pilot.wanted_since >= displace_after) {
            *std::find_if(selected.begin(), selected.end(), [&](const Ranked& r) { return r.id == held.id; }) = contender;
        } else {
            slots.waiting[still_waiting++] = contender;
        }
    }
    slots.waiting.resize(still_waiting);
    return selected;
}

bool among(const Ranking& list, std::uint32_t id) {
    return std::any_of(list.begin(), list.end(), [&](const Ranked& r) { return r.id == id; });
}

void choose_plane_model(Slots& slots, PilotLines& lines, const std::string& fallback_model, std::uint32_t id,
                        RemotePilot& pilot, int plane_index, double now) {
    const models::ModelChoice choice = models::choose_model(slots.models, pilot.acf, fallback_model);
    const std::string text = repair_utf8(generic_utf8_name(choice.path));
    pilot_log(lines, id, pilot.cs + ": drawing " + pilot.acf + " with " + text, now);
    const HostApi& host = host_api();
    host.XPLMSetAircraftModel(plane_index, to_host_text(text).c_str());
    host.XPLMDisableAIForPlane(plane_index);
    set_planepath(slots, plane_index, 1);
    pilot.drawn_acf = pilot.acf;
    pilot.model_waiting = choice.index_pending;
    pilot.next_model_choice = now + model_choice_interval;
}

void assign(Slots& slots, PilotLines& lines, const Config& config, std::uint32_t id, RemotePilot& pilot,
            double now) {
    if (!pilot.hello_seen) return;
    std::optional<Track::Motion> drawn = pilot.track.motion(now, static_cast<double>(config.delay));
    if (!drawn) return;
    if (!pilot.slot) {
        const auto free = std::find(slots.slot_used.begin(), slots.slot_used.end(), false);
        if (free == slots.slot_used.end()) return;
        pilot.slot = static_cast<int>(free - slots.slot_used.begin());
        *free = true;
        pilot.drawn_acf.reset();
    }
    // A model drawn while the aircraft index was being built is chosen again once it is there.
    const bool choose = pilot.drawn_acf != pilot.acf || (pilot.model_waiting && models::index_ready(slots.models));
    if (choose && now >= pilot.next_model_choice) {
        choose_plane_model(slots, lines, config.fallback_model, id, pilot, *pilot.slot + 1, now);
    }
    // A new slot whose model cannot be set yet shows nothing of this pilot until it can.
    if (!pilot.drawn_acf) return;
    pilot.drawn_state = pilot.glide.step(std::move(drawn->state), drawn->velocity, now);
    pilot.drawn_velocity = drawn->velocity;
}

void update_active_count(Slots& slots) {
    int n = 1;
    for (int k = plane_count - 1; k >= 0; --k) {
        if (slots.slot_used[static_cast<std::size_t>(k)]) {
            n = k + 2;
            break;
        }
    }
    n = std::max(n, slots.tcas_targets + 1);
    if (n != slots.active_count) {
        host_api().XPLMSetActiveAircraftCount(n);
        slots.active_count = n;
    }
}

}  // namespace

PlaneRefs PlaneRefs::find(int i) {
    xp::DataRef slat = plane_dataref(i, "slat_ratio");
    // The simulator spells the slat dataref of planes 2 to 19 "sla1".
    if (!slat) slat = plane_dataref(i, "sla1_ratio");
    PlaneRefs refs{.x = plane_dataref(i, "x"),
                   .y = plane_dataref(i, "y"),
                   .z = plane_dataref(i, "z"),
                   .the = plane_dataref(i, "the"),
                   .phi = plane_dataref(i, "phi"),
                   .psi = plane_dataref(i, "psi"),
                   .gear_deploy = plane_dataref(i, "gear_deploy"),
                   .flap_ratio = plane_dataref(i, "flap_ratio"),
                   .flap_ratio2 = plane_dataref(i, "flap_ratio2"),
                   .spoiler_ratio = plane_dataref(i, "spoiler_ratio"),
                   .speedbrake_ratio = plane_dataref(i, "speedbrake_ratio"),
                   .slat_ratio = slat,
                   .wing_sweep = plane_dataref(i, "wing_sweep"),
                   .throttle = plane_dataref(i, "throttle")};
    for (std::size_t bit = 0; bit < light_switches.size(); ++bit) refs.lights[bit] = plane_dataref(i, light_switches[bit]);
    return refs;
}

Slots Slots::find(const std::string& system_folder, std::uint32_t xp_build,
                  xp::PlanesAvailableCallback on_planes_available) {
    Slots slots;
    slots.on_planes_available = on_planes_available;
    for (int k = 0; k < plane_count; ++k) slots.plane_refs[static_cast<std::size_t>(k)] = PlaneRefs::find(k + 1);
    slots.planepath_ref = find_dataref("sim/operation/override/override_planepath");
    slots.models.system_folder = path_from_utf8(system_folder);
    slots.models.xp_major = models::xp_major_of(xp_build);
    return slots;
}

float local_heading(float north_offset, float heading) {
    float psi = std::fmod(north_offset + heading, 360.0f);
    if (psi < 0) psi += 360.0f;
    return psi;
}

void forget_ranking(Slots& slots) {
    slots.ranking.clear();
    slots.candidates.clear();
    slots.selected.clear();
    slots.waiting.clear();
}

bool ranks_before(const Ranked& a, const Ranked& b) {
    if (a.proven != b.proven) return a.proven;
    return a.distance < b.distance || (a.distance == b.distance && a.id < b.id);
}

void put_best_first(std::vector<Ranked>& list, std::size_t n) {
    if (n >= list.size()) {
        std::sort(list.begin(), list.end(), ranks_before);
    } else {
        std::partial_sort(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n), list.end(), ranks_before);
    }
}

bool slots_step(Slots& slots, Pilots& pilots, const OwnAircraft& own, const Config& config, double now) {
    slots.poses.fill(std::nullopt);
    forget_ranking(slots);
    if (pilots.by_id.empty()) {
        if (give_back_planes(slots))
            pilot_log(pilots.lines, 0, "released the multiplayer aircraft slots", now);
        return false;
    }
    // The relay pacing needs to know who is near whether or not the planes are ours.
    const Ranking& ranked = rank_pilots(slots, pilots, own_position(own.own_refs), now);
    const bool traffic_near = relay_pilot_near(ranked);
    if (!acquire_planes(slots, pilots.lines, now)) return traffic_near;

    const Ranking& selected = select_pilots(slots, ranked, now);
    for (auto& [id, pilot] : pilots.by_id) {
        if (!pilot.wanted_since && !pilot.drawn_state && !pilot.slot) continue;  // nothing to take back
        if (pilot.wanted_since && !among(slots.waiting, id)) pilot.wanted_since.reset();
        if (among(selected, id)) continue;
        pilot.drawn_state.reset();
        pilot.glide = Glide{};
        if (pilot.slot) {
            const int k = *pilot.slot;
            pilot.slot.reset();
            free_slot(slots, k);
        }
    }
    for (const Ranked& r : selected) assign(slots, pilots.lines, config, r.id, *r.pilot, now);
    for (const Ranked& r : selected) {
        const RemotePilot& pilot = *r.pilot;
        if (pilot.slot && pilot.drawn_state) {
            const auto k = static_cast<std::size_t>(*pilot.slot);
            slots.poses[k] = write_plane(own.terrain_probe, slots.plane_refs[k], r, *pilot.drawn_state);
        }
    }
    update_active_count(slots);
    return traffic_near;
}

void release_planes(Slots& slots) {
    if (give_back_planes(slots)) log("released the multiplayer aircraft slots");
}

void free_slot(Slots& slots, int k) {
    slots.slot_used[static_cast<std::size_t>(k)] = false;
    set_double(slots.plane_refs[static_cast<std::size_t>(k)].y, freed_plane_y);
}

}  // namespace corvane
