#include "plugin/tcas_targets.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>
#include <span>

#include "plugin/slots.h"
#include "plugin/tcas_filter.h"
#include "xplm/host.h"

namespace corvane {
namespace {

constexpr std::uint32_t mode_s_mask = 0xFFFFFF;
constexpr double feet_per_minute = 196.850394;  // in one m/s
constexpr std::size_t flight_id_chars = tcas_text_bytes - 1;
constexpr int first_undrawn = plane_count + 1;  // targets beyond the drawn planes start here

xp::DataRef target_ref(const char* name) {
    return find_dataref((std::string("sim/cockpit2/tcas/targets/") + name).c_str());
}

std::uint32_t next_code(std::uint32_t code) { return code % mode_s_mask + 1; }

void put_text(std::span<std::uint8_t> to, std::string_view text) {
    std::fill(to.begin(), to.end(), std::uint8_t{0});
    std::copy_n(text.begin(), std::min(text.size(), to.size() - 1), to.begin());
}

// What the pilot shows as a target: on its first frame as one it gets its mode S id, held by no
// other pilot of the table and kept for as long as it stays; its texts follow its Hello.
TcasTargets::Known& known_for(TcasTargets& tcas, const Pilots& pilots, std::uint32_t id, const RemotePilot& pilot) {
    auto [found, fresh] = tcas.known.try_emplace(id);
    TcasTargets::Known& known = found->second;
    if (fresh) {
        std::uint32_t code = mode_s_from(id);
        for (;;) {
            const auto holder = tcas.holder_of.find(code);
            if (holder == tcas.holder_of.end()) break;
            if (!pilots.by_id.contains(holder->second)) {  // its pilot has left: the id is free again
                tcas.known.erase(holder->second);
                break;
            }
            code = next_code(code);
        }
        known.mode_s = code;
        tcas.holder_of[code] = id;
    }
    if (fresh || known.cs != pilot.cs) {
        known.cs = pilot.cs;
        put_text(known.flight_id, flight_id_from(pilot.cs));
    }
    if (fresh || known.acf != pilot.acf) {
        known.acf = pilot.acf;
        put_text(known.icao_type, icao_type_of(pilot.acf));
    }
    return known;
}

// Forgets the pilots that left, once there are many of them.
void forget_departed(TcasTargets& tcas, const Pilots& pilots) {
    if (tcas.known.size() <= 2 * pilots.by_id.size() + tcas_entries) return;
    for (auto it = tcas.known.begin(); it != tcas.known.end();) {
        if (pilots.by_id.contains(it->first)) {
            ++it;
            continue;
        }
        tcas.holder_of.erase(it->second.mode_s);
        it = tcas.known.erase(it);
    }
}

// Where a target is and how it moves, in the simulator's local frame.
struct Placed {
    double x, y, z;       // m
    float psi;            // degrees, local
    float north_offset;   // degrees from local -z to true north
};

void put_target(TcasFrame& f, std::size_t k, std::uint32_t id, const TcasTargets::Known& known, const State& s,
                const Velocity& v, const Placed& at) {
    f.pilot[k] = id;
    f.mode_s[k] = static_cast<int>(known.mode_s);
    f.ssr[k] = s.on_ground ? ssr_mode_ground : ssr_mode_c;
    f.on_ground[k] = s.on_ground ? 1 : 0;
    f.lights[k] = s.lights;
    f.x[k] = static_cast<float>(at.x);
    f.y[k] = static_cast<float>(at.y);
    f.z[k] = static_cast<float>(at.z);
    // East and north turned into the local frame, whose north lies `north_offset` from -z.
    const double rad = at.north_offset * std::numbers::pi / 180.0;
    f.vx[k] = static_cast<float>(v.east * std::cos(rad) + v.north * std::sin(rad));
    f.vy[k] = static_cast<float>(v.up);
    f.vz[k] = static_cast<float>(v.east * std::sin(rad) - v.north * std::cos(rad));
    f.vs[k] = s.vs ? *s.vs : static_cast<float>(v.up * feet_per_minute);
    f.psi[k] = at.psi;
    f.the[k] = s.pitch;
    f.phi[k] = s.roll;
    f.gear[k] = s.gear[0];
    f.flap[k] = s.flap;
    std::copy(known.flight_id.begin(), known.flight_id.end(), f.flight_id.begin() + static_cast<std::ptrdiff_t>(k * tcas_text_bytes));
    std::copy(known.icao_type.begin(), known.icao_type.end(), f.icao_type.begin() + static_cast<std::ptrdiff_t>(k * tcas_text_bytes));
}

// The drawn planes, where the slots step just put them: targets 1 to 19 are planes 1 to 19.
void put_drawn(TcasTargets& tcas, const Slots& slots, const Pilots& pilots, double now) {
    for (std::size_t k = 0; k < slots.poses.size(); ++k) {
        const std::optional<PlanePose>& pose = slots.poses[k];
        if (!pose) continue;
        const RemotePilot& pilot = pilots.by_id.at(pose->pilot);
        if (!tcas_eligible(pilot, now)) continue;
        const State& s = *pilot.drawn_state;
        // The plane's psi is the heading plus the north offset.
        const float north_offset = pose->psi - s.heading;
        put_target(tcas.frame, k + 1, pose->pilot, known_for(tcas, pilots, pose->pilot, pilot), s,
                   pilot.drawn_velocity, Placed{pose->x, pose->y, pose->z, pose->psi, north_offset});
    }
}

bool drawn(const Slots& slots, std::uint32_t id, const RemotePilot& pilot) {
    if (!pilot.slot) return false;
    const auto& pose = slots.poses[static_cast<std::size_t>(*pilot.slot)];
    return pose && pose->pilot == id;
}

// The others that may be targets in the order the slots step ranked them, nearest first, within
// 100 nm or reached directly.
void put_others(TcasTargets& tcas, const Slots& slots, const Pilots& pilots, double delay, double now) {
    constexpr std::size_t room = tcas_target_limit - plane_count;
    std::vector<Ranked>& others = tcas.others;
    others.clear();
    for (const Ranked& r : slots.ranking) {
        if (others.size() == room) break;
        const RemotePilot& pilot = *r.pilot;
        if (!tcas_eligible(pilot, now) || (r.distance >= traffic_range_nm && !pilot.direct_addr)) continue;
        if (!drawn(slots, r.id, pilot)) others.push_back(r);
    }
    std::size_t k = first_undrawn;
    for (const Ranked& r : others) {
        const RemotePilot& pilot = *r.pilot;
        const std::optional<Track::Motion> m = pilot.track.motion(now, delay);
        if (!m) continue;
        const State& s = m->state;
        TcasTargets::Known& known = known_for(tcas, pilots, r.id, pilot);
        const LocalPosition at = local_point(s.lat, s.lon, s.elev);
        if (!known.north_at || now - *known.north_at >= TcasTargets::north_refresh || now < *known.north_at) {
            known.north_offset = north_offset_at(s.lat, s.lon, s.elev, at);
            known.north_at = now;
        }
        put_target(tcas.frame, k++, r.id, known, s, m->velocity,
                   Placed{at.x, at.y, at.z, local_heading(known.north_offset, s.heading), known.north_offset});
    }
}

// Writes every run of consecutive targets an array at a time.
void write_targets(const TcasRefs& refs, const TcasFrame& f) {
    std::size_t k = 1;
    while (k < tcas_entries) {
        if (f.pilot[k] == 0) {
            ++k;
            continue;
        }
        std::size_t end = k;
        while (end < tcas_entries && f.pilot[end] != 0) ++end;
        const int offset = static_cast<int>(k);
        const auto ints = [&](xp::DataRef ref, const auto& values) {
            set_ints(ref, std::span(values).subspan(k, end - k), offset);
        };
        const auto floats = [&](xp::DataRef ref, const auto& values) {
            set_floats(ref, std::span(values).subspan(k, end - k), offset);
        };
        const auto bytes = [&](xp::DataRef ref, const auto& values) {
            set_bytes(ref, std::span(values).subspan(k * tcas_text_bytes, (end - k) * tcas_text_bytes),
                      offset * static_cast<int>(tcas_text_bytes));
        };
        ints(refs.mode_s_id, f.mode_s);
        ints(refs.ssr_mode, f.ssr);
        bytes(refs.flight_id, f.flight_id);
        bytes(refs.icao_type, f.icao_type);
        floats(refs.x, f.x);
        floats(refs.y, f.y);
        floats(refs.z, f.z);
        floats(refs.vx, f.vx);
        floats(refs.vy, f.vy);
        floats(refs.vz, f.vz);
        floats(refs.vertical_speed, f.vs);
        floats(refs.psi, f.psi);
        floats(refs.the, f.the);
        floats(refs.phi, f.phi);
        ints(refs.weight_on_wheels, f.on_ground);
        ints(refs.lights, f.lights);
        floats(refs.gear_deploy, f.gear);
        floats(refs.flap_ratio, f.flap);
        k = end;
    }
}

// An index that held a target and holds none now loses its id, so nobody reads a stale one.
void clear_left(const TcasRefs& refs, const std::array<std::uint32_t, tcas_entries>& before,
                const std::array<std::uint32_t, tcas_entries>& now) {
    static constexpr int none = 0;
    for (std::size_t k = 1; k < tcas_entries; ++k) {
        if (before[k] != 0 && now[k] == 0) set_ints(refs.mode_s_id, std::span(&none, 1), static_cast<int>(k));
    }
}

int highest_index(const std::array<std::uint32_t, tcas_entries>& pilot) {
    for (std::size_t k = tcas_entries - 1; k > 0; --k) {
        if (pilot[k] != 0) return static_cast<int>(k);
    }
    return 0;
}

}  // namespace

TcasRefs TcasRefs::find() {
    return TcasRefs{.override_tcas = find_dataref("sim/operation/override/override_TCAS"),
                    .mode_s_id = target_ref("modeS_id"),
                    .ssr_mode = target_ref("ssr_mode"),
                    .flight_id = target_ref("flight_id"),
                    .icao_type = target_ref("icao_type"),
                    .x = target_ref("position/x"),
                    .y = target_ref("position/y"),
                    .z = target_ref("position/z"),
                    .vx = target_ref("position/vx"),
                    .vy = target_ref("position/vy"),
                    .vz = target_ref("position/vz"),
                    .vertical_speed = target_ref("position/vertical_speed"),
                    .psi = target_ref("position/psi"),
                    .the = target_ref("position/the"),
                    .phi = target_ref("position/phi"),
                    .weight_on_wheels = target_ref("position/weight_on_wheels"),
                    .lights = target_ref("position/lights"),
                    .gear_deploy = target_ref("position/gear_deploy"),
                    .flap_ratio = target_ref("position/flap_ratio")};
}

std::uint32_t mode_s_from(std::uint32_t sender_id) {
    // A 32-bit mixing function spreads ids that differ in a few bits over all 24.
    std::uint32_t x = sender_id;
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    const std::uint32_t code = x & mode_s_mask;
    return code == 0 ? 1 : code;
}

std::string flight_id_from(std::string_view callsign) {
    std::string id;
    for (const char c : callsign) {
        if (id.size() == flight_id_chars) break;
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) && u < 0x80) id += static_cast<char>(std::toupper(u));
    }
    return id;
}

std::string_view icao_type_of(std::string_view acf) {
    struct Known {
        std::string_view file, type;
    };
    // The simulator's own aircraft, by the name of their file.
    static constexpr Known known[] = {
        {"cessna_172sp.acf", "C172"}, {"f-4.acf", "F4"}, {"b738.acf", "B738"}, {"baron_58.acf", "BE58"},
    };
    const std::string_view file = acf.substr(acf.find_last_of("/\\") + 1);
    for (const Known& k : known) {
        if (file.size() == k.file.size() &&
            std::equal(file.begin(), file.end(), k.file.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == b;
            })) {
            return k.type;
        }
    }
    return {};
}

void tcas_step(TcasTargets& tcas, Slots& slots, const Pilots& pilots, double delay, double now) {
    if (!slots.planes_acquired) {
        tcas.overriding = false;  // the override went with the planes
        return;
    }
    if (!tcas.refs.usable()) return;
    if (!tcas.overriding) {
        set_int(tcas.refs.override_tcas, 1);
        tcas.overriding = true;
    }
    tcas.frame.pilot.fill(0);
    put_drawn(tcas, slots, pilots, now);
    put_others(tcas, slots, pilots, delay, now);
    write_targets(tcas.refs, tcas.frame);
    clear_left(tcas.refs, tcas.last_pilot, tcas.frame.pilot);
    tcas.last_pilot = tcas.frame.pilot;
    slots.tcas_targets = highest_index(tcas.frame.pilot);
    forget_departed(tcas, pilots);
}

void release_tcas(TcasTargets& tcas, Slots& slots) {
    slots.tcas_targets = 0;
    if (!tcas.overriding) return;
    tcas.overriding = false;
    std::array<std::uint32_t, tcas_entries> none{};
    clear_left(tcas.refs, tcas.last_pilot, none);
    tcas.last_pilot = none;
    set_int(tcas.refs.override_tcas, 0);
}

}  // namespace corvane
