/*
 * Handles missiles in both directions: it samples the own aircraft's weapons into entries to send,
 * and it draws the missiles that other pilots report. sample_weapons reads the simulator's weapon
 * arrays and uses OwnWeapons to remember each slot's last mode between calls. On the receiving
 * side merge_missiles files reports by slot, and draw_pilot_missiles moves, explodes and finally
 * removes them. A remote missile runs from flying to done, and its puffs and blast may outlive its
 * body.
 */
#include "weapons/missiles.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "xplm/host.h"
#include "base/text.h"

namespace corvane::weapons {
namespace {

constexpr int mode_flying = 1;
constexpr int mode_exploded = 2;
constexpr double exploded_sent_for = 1.5;  // s an exploded slot keeps being sent
constexpr double refire_gap = 0.5;          // s of sender time before a finished slot may fire again
constexpr double lost_after = 2.0;          // s without news
constexpr double blast_lead = 0.05;         // s
constexpr double puff_interval = 0.05;      // s
constexpr double puff_life = 3.0;           // s
constexpr double blast_life = 2.5;          // s
constexpr std::size_t puff_cap = 600;       // per pilot
constexpr double to_rad = std::numbers::pi / 180.0;
constexpr double to_deg = 180.0 / std::numbers::pi;

struct WeaponArrays {
    // The arrays start at zero, so a dataref that cannot be read leaves its slots at mode 0 or at
    // zero values.
    std::array<int, weapon_slots> mode{}, type{};
    std::array<float, weapon_slots> x{}, y{}, z{}, vx{}, vy{}, vz{};
};

void read_ints(xp::DataRef ref, std::array<int, weapon_slots>& out) {
    if (ref) host_api().XPLMGetDatavi(ref, out.data(), 0, weapon_slots);
}

WeaponArrays read_weapons(const WeaponRefs& refs) {
    WeaponArrays w;
    read_ints(refs.action_mode, w.mode);
    read_ints(refs.type, w.type);
    get_floats(refs.x, w.x);
    get_floats(refs.y, w.y);
    get_floats(refs.z, w.z);
    get_floats(refs.vx, w.vx);
    get_floats(refs.vy, w.vy);
    get_floats(refs.vz, w.vz);
    return w;
}

void log_weapon(int i, const WeaponArrays& w, int m) {
    const auto k = static_cast<std::size_t>(i);
    auto f = [](float v) { return format_fixed(v, 1); };
    log("wpn " + std::to_string(i) + ": type " + std::to_string(w.type[k]) + " mode " + std::to_string(m) + " pos " +
        f(w.x[k]) + " " + f(w.y[k]) + " " + f(w.z[k]) + " vel " + f(w.vx[k]) + " " + f(w.vy[k]) + " " + f(w.vz[k]));
}

GeoPoint to_world(double x, double y, double z) {
    GeoPoint p;
    host_api().XPLMLocalToWorld(x, y, z, &p.lat, &p.lon, &p.elev);
    return p;
}

MissileEntry entry_of(const WeaponArrays& w, std::size_t k, int mode, const GeoPoint& at) {
    // The velocity is found by converting the point one second ahead as well and taking the
    // difference in degrees. This gives true east, north and up, whichever way the local axes lie
    // there. A point 0.001 degrees further north means about 111 m/s.
    const GeoPoint ahead = to_world(static_cast<double>(w.x[k]) + w.vx[k], static_cast<double>(w.y[k]) + w.vy[k],
                                    static_cast<double>(w.z[k]) + w.vz[k]);
    // Brings the difference into (-180, 180], so crossing the date line within that second does
    // not yield a huge speed.
    double dlon = std::fmod(ahead.lon - at.lon, 360.0);
    if (dlon < 0) dlon += 360.0;
    if (dlon > 180.0) dlon -= 360.0;
    MissileEntry e;
    e.lat = at.lat;
    e.lon = at.lon;
    e.elev = at.elev;
    e.ve = static_cast<float>(std::cos(at.lat * to_rad) * dlon * to_rad * earth_radius);
    e.vn = static_cast<float>((ahead.lat - at.lat) * to_rad * earth_radius);
    e.vu = static_cast<float>(ahead.elev - at.elev);
    e.slot = static_cast<std::uint8_t>(k);
    e.kind = static_cast<std::uint8_t>(std::clamp(w.type[k], 0, 255));
    e.mode = static_cast<std::uint8_t>(mode);
    return e;
}

// The body's place at sender time t, extrapolated from the newest report in flight.
void fly_body(RemoteMissile& r, double shown_t) {
    // When the explosion is already reported but not yet due on the shown timeline, the body keeps
    // following the last report in flight. If there was none, the exploded entry itself is used.
    const bool on_flight_report = r.entry.mode == mode_exploded && r.flying;
    const MissileEntry& e = on_flight_report ? *r.flying : r.entry;
    // The limits stop a late or early timeline from carrying the body far off: for a report at 10,
    // a shown time of 9.8 gives -0.2 and one of 12 gives 1.0, where the body then stands still.
    const double dt = std::clamp(shown_t - (on_flight_report ? r.flying_t : r.entry_t), -0.5, 1.0);
    r.pos.lat = e.lat + (e.vn * dt / earth_radius) * to_deg;
    // The lower limit on the cosine keeps the division finite near the poles.
    r.pos.lon = e.lon + (e.ve * dt / (earth_radius * std::max(std::cos(e.lat * to_rad), 0.01))) * to_deg;
    r.pos.elev = e.elev + e.vu * dt;
    const float horizontal = std::sqrt(e.ve * e.ve + e.vn * e.vn);
    // At 1 m/s or less the direction means little, so the last pitch and heading are kept.
    if (std::abs(e.vu) + horizontal > 1.0f) {
        r.pitch = std::atan2(e.vu, horizontal) * static_cast<float>(to_deg);
        r.heading = std::atan2(e.ve, e.vn) * static_cast<float>(to_deg);
    }
}

void advance(RemoteMissile& r, double shown_t, const EffectObjects& objects, std::size_t pilot_puffs, double now,
             EffectPlacer& placer) {
    const double age = now - r.heard;
    // The explosion is tested before the loss of contact, so it removes the body even without
    // recent news. The blast itself is shown only if the last report is at most 2 s old.
    if (r.entry.mode == mode_exploded && shown_t >= r.entry_t - blast_lead) {
        r.body.reset();
        r.done = true;
        if (age <= lost_after) {
            if (auto inst = Inst::create(objects.blast)) {
                const GeoPoint at{r.entry.lat, r.entry.lon, r.entry.elev};
                place_instance(*inst, placer.locate(at), 0.0f, 0.0f);
                r.blast = Blast{std::move(*inst), at, now};
            }
        }
        return;
    }
    // Without news the missile ends quietly, with no blast; fade still lets its puffs run out.
    if (age > lost_after) {
        r.body.reset();
        r.done = true;
        return;
    }
    fly_body(r, shown_t);
    // Converted at the first use and then shared by the body and the puff, so a frame asks the
    // host once for both.
    std::optional<LocalPosition> here;
    auto local = [&]() -> const LocalPosition& {
        if (!here) here = placer.locate(r.pos);
        return *here;
    };
    // If the host gave no instance, this tries again on the next frame.
    if (!r.body) r.body = Inst::create(objects.missile);
    if (r.body) place_instance(*r.body, local(), r.pitch, r.heading);
    // A puff every 0.05 s that lives 3 s makes about 60 puffs per missile, so the limit of 600 is
    // reached with roughly ten missiles of one pilot.
    if (pilot_puffs < puff_cap && now - r.last_puff >= puff_interval) {
        // A puff stays where the missile was: it is placed now, and again only when the local
        // origin moves.
        if (auto inst = Inst::create(objects.puff)) {
            place_instance(*inst, local(), 0.0f, 0.0f);
            r.puffs.push_back(Puff{std::move(*inst), r.pos, now});
        }
        // Set even when no puff could be made, so the next attempt also waits for the interval.
        r.last_puff = now;
    }
}

// Puffs are appended as they are born, so the oldest is at the front and the loop can stop at the
// first one still young enough. This also runs for missiles that are done, whose smoke has yet to
// fade.
void fade(RemoteMissile& r, double now, bool origin_moved, EffectPlacer& placer) {
    while (!r.puffs.empty() && now - r.puffs.front().born > puff_life) r.puffs.pop_front();
    if (r.blast && now - r.blast->started > blast_life) r.blast.reset();
    if (!origin_moved) return;
    // Missile bodies need no such step, since advance places them anew on each frame.
    for (const Puff& p : r.puffs) place_instance(p.inst, placer.locate(p.at), 0.0f, 0.0f);
    if (r.blast) place_instance(r.blast->inst, placer.locate(r.blast->at), 0.0f, 0.0f);
}

}  // namespace

WeaponRefs WeaponRefs::find() {
    auto ref = [](const char* name) { return find_dataref((std::string("sim/weapons/") + name).c_str()); };
    // The handles are matched by position, so this order must follow the fields of WeaponRefs.
    return {ref("weapon_count"), ref("action_mode"), ref("type"), ref("x"), ref("y"),
            ref("z"),            ref("vx"),          ref("vy"),   ref("vz")};
}

std::vector<MissileEntry> sample_weapons(const WeaponRefs& refs, OwnWeapons& own, bool weapons_log, double now,
                                         std::vector<GeoPoint>& detonations) {
    std::vector<MissileEntry> entries;
    if (!refs.usable()) return entries;
    const int n = refs.weapon_count ? std::clamp(get_int(refs.weapon_count), 0, weapon_slots) : weapon_slots;
    const WeaponArrays w = read_weapons(refs);
    for (int i = 0; i < n; ++i) {
        const auto k = static_cast<std::size_t>(i);
        const int m = w.mode[k];
        std::optional<int> sent_mode;
        if (m == mode_exploded) {
            // Only the change from flying to exploded starts the clock. With a start at 100.0 the
            // slot is still sent at 101.4 and no longer at 101.5, so several packets can carry the
            // explosion in case one is lost.
            if (own.last_mode[k] == mode_flying) own.mode2_since[k] = now;
            own.last_mode[k] = mode_exploded;
            if (now - own.mode2_since[k] < exploded_sent_for) sent_mode = mode_exploded;
        } else {
            own.last_mode[k] = m;
            if (m == mode_flying) sent_mode = mode_flying;
        }
        // A flying weapon is logged on each call, any other mode except 0 only when it changes.
        if (weapons_log && m != 0 && (m == mode_flying || m != own.logged_mode[k])) log_weapon(i, w, m);
        own.logged_mode[k] = m;
        if (!sent_mode) continue;
        const GeoPoint at = to_world(w.x[k], w.y[k], w.z[k]);
        // The times are equal in the call that noticed the change, so a detonation is listed once
        // and not for the whole 1.5 s.
        if (*sent_mode == mode_exploded && own.mode2_since[k] == now) detonations.push_back(at);
        entries.push_back(entry_of(w, k, *sent_mode, at));
    }
    return entries;
}

void merge_missiles(PilotMissiles& missiles, const State& state, double now) {
    const double t = state.t;
    for (const MissileEntry& e : state.missiles) {
        auto found = missiles.find(e.slot);
        // A finished slot counts as a new missile only if it flies more than 0.5 s after its last
        // accepted report: after 21.4, a flying report of 21.7 is no new missile and one of 22.0
        // is. Erasing the old one also removes the puffs and blast it still had.
        if (found != missiles.end() && found->second.done && e.mode == mode_flying &&
            t > found->second.entry_t + refire_gap) {
            missiles.erase(found);
            found = missiles.end();
        }
        if (found == missiles.end()) {
            RemoteMissile r;
            r.slot = e.slot;
            r.entry = e;
            r.entry_t = t;
            // Minus infinity makes the first puff due at once.
            r.last_puff = -std::numeric_limits<double>::infinity();
            r.pos = {e.lat, e.lon, e.elev};
            found = missiles.emplace(e.slot, std::move(r)).first;
        }
        RemoteMissile& r = found->second;
        // Set before the order check, so even a late packet counts as news and keeps the missile
        // from being given up.
        r.heard = now;
        if (t < r.entry_t) continue;                                          // an older packet
        // Packets can overtake each other, and a flying report must not undo an explosion already
        // known.
        if (r.entry.mode == mode_exploded && e.mode == mode_flying) continue;  // no revival
        r.entry = e;
        r.entry_t = t;
        if (e.mode == mode_flying) {
            // Kept apart from the entry, because fly_body still needs it once an exploded report
            // has replaced the entry.
            r.flying = e;
            r.flying_t = t;
        }
    }
}

void draw_pilot_missiles(PilotMissiles& missiles, double shown_t, const EffectObjects& objects, double now,
                         bool origin_moved) {
    std::size_t puffs = 0;
    // Counts the puffs of all slots, finished ones included, since the limit applies to the pilot
    // as a whole.
    for (const auto& [slot, r] : missiles) puffs += r.puffs.size();
    EffectPlacer placer;
    for (auto it = missiles.begin(); it != missiles.end();) {
        RemoteMissile& r = it->second;
        if (!r.done) advance(r, shown_t, objects, puffs, now, placer);
        fade(r, now, origin_moved, placer);
        // A done missile stays until its smoke and blast are gone. Its done mark keeps advance
        // from running again, so a repeated exploded report sets off no second blast meanwhile.
        if (r.done && r.puffs.empty() && !r.blast) {
            it = missiles.erase(it);
        } else {
            ++it;
        }
    }
}

int missiles_in_flight(const PilotMissiles& missiles) {
    // A missile whose explosion is reported but not yet shown still counts, because done is set
    // only when it is drawn.
    return static_cast<int>(std::count_if(missiles.begin(), missiles.end(), [](const auto& m) { return !m.second.done; }));
}

}  // namespace corvane::weapons
