#include "plugin/tcas_targets.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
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
constexpr float turn_tolerance = 1e-3f;          // degrees of north offset: a velocity's turn is kept

xp::DataRef target_ref(const char* name) {
    return find_dataref((std::string("sim/cockpit2/tcas/targets/") + name).c_str());
}

// Runs through 1 to 0xFFFFFF and wraps without giving 0: 5 becomes 6, and 0xFFFFFF % 0xFFFFFF + 1
// is 1.
std::uint32_t next_code(std::uint32_t code) { return code % mode_s_mask + 1; }

// Zeroes the field first, so a shorter text leaves no tail of a longer one, and copies at most
// size() - 1 bytes, so a NUL ends it. `to` must not be empty, or that subtraction wraps.
void put_text(std::span<std::uint8_t> to, std::string_view text) {
    std::fill(to.begin(), to.end(), std::uint8_t{0});
    std::copy_n(text.begin(), std::min(text.size(), to.size() - 1), to.begin());
}

// What the pilot shows as a target: on its first frame as one it gets its mode S id, held by no
// other pilot of the table and kept for as long as it stays; its texts and wake follow its Hello.
TcasTargets::Known& known_for(TcasTargets& tcas, const Pilots& pilots, std::uint32_t id, const RemotePilot& pilot,
                              std::size_t index, double now) {
    TcasTargets::Known* cached = tcas.last_pilot[index] == id ? tcas.known_at[index] : nullptr;
    bool fresh = false;
    if (!cached) {
        const auto found = tcas.known.try_emplace(id);
        cached = &found.first->second;
        fresh = found.second;
    }
    TcasTargets::Known& known = *cached;
    tcas.known_at[index] = &known;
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
    // A Hello comes every few seconds: what it says is looked at again twice a second, and at
    // once when the first one comes for a pilot that was a target before it.
    if (!fresh && known.hello_seen == pilot.hello_seen && known.hello_at && now >= *known.hello_at &&
        now - *known.hello_at < TcasTargets::hello_refresh) {
        return known;
    }
    known.hello_at = now;
    known.hello_seen = pilot.hello_seen;
    if (fresh || known.cs != pilot.cs) {
        known.cs = pilot.cs;
        put_text(known.flight_id, flight_id_from(pilot.cs));
    }
    if (fresh || known.acf != pilot.acf || known.half_span != pilot.half_span) {
        known.acf = pilot.acf;
        known.half_span = pilot.half_span;
        const std::string_view type = icao_type_of(pilot.acf);
        put_text(known.icao_type, type);
        known.wake = wake_figures(type, pilot.half_span);
    }
    return known;
}

// Forgets the pilots that left, once there are many of them.
void forget_departed(TcasTargets& tcas, const Pilots& pilots) {
    // With 10 pilots in the table, 2 * 10 + 64 = 84 entries are tolerated and the sweep starts at
    // the 85th. Until then a returning pilot finds its old id, unless a newcomer took it.
    if (tcas.known.size() <= 2 * pilots.by_id.size() + tcas_entries) return;
    for (auto it = tcas.known.begin(); it != tcas.known.end();) {
        if (pilots.by_id.contains(it->first)) {
            ++it;
            continue;
        }
        // Comes first because the id is read from the entry that the next line destroys.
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

// What a target shows of the pilot's state beside its place.
struct Shown {
    float pitch = 0, roll = 0;  // degrees
    float gear = 0, flap = 0;   // 0..1
    bool on_ground = false;
    std::uint8_t lights = 0;
    std::optional<float> vs;  // ft/min

    static Shown of(const State& s) { return {s.pitch, s.roll, s.gear[0], s.flap, s.on_ground, s.lights, s.vs}; }
    static Shown of(const Track::Glance& g) {
        return {g.pitch, g.roll, g.gear, g.flap, g.latest->on_ground, g.latest->lights, g.latest->vs};
    }
};

void put_target(TcasTargets& tcas, std::size_t k, std::uint32_t id, TcasTargets::Known& known, const Shown& s,
                const Velocity& v, const Placed& at, double now) {
    TcasFrame& f = tcas.frame;
    tcas.pilot[k] = id;
    f.mode_s[k] = static_cast<int>(known.mode_s);
    f.ssr[k] = s.on_ground ? ssr_mode_ground : ssr_mode_c;
    f.on_ground[k] = s.on_ground ? 1 : 0;
    f.lights[k] = s.lights;
    f.x[k] = static_cast<float>(at.x);
    f.y[k] = static_cast<float>(at.y);
    f.z[k] = static_cast<float>(at.z);
    // East and north turned into the local frame, whose north lies `north_offset` from -z.
    if (!(std::abs(at.north_offset - known.turned_for) < turn_tolerance)) {
        const double rad = at.north_offset * std::numbers::pi / 180.0;
        known.turn_cos = std::cos(rad);
        known.turn_sin = std::sin(rad);
        known.turned_for = at.north_offset;
    }
    f.vx[k] = static_cast<float>(v.east * known.turn_cos + v.north * known.turn_sin);
    f.vy[k] = static_cast<float>(v.up);
    f.vz[k] = static_cast<float>(v.east * known.turn_sin - v.north * known.turn_cos);
    f.vs[k] = s.vs ? *s.vs : static_cast<float>(v.up * feet_per_minute);
    f.psi[k] = at.psi;
    f.the[k] = s.pitch;
    f.phi[k] = s.roll;
    f.gear[k] = s.gear;
    f.flap[k] = s.flap;
    const auto text_at = static_cast<std::ptrdiff_t>(k * tcas_text_bytes);
    std::copy(known.flight_id.begin(), known.flight_id.end(), f.flight_id.begin() + text_at);
    std::copy(known.icao_type.begin(), known.icao_type.end(), f.icao_type.begin() + text_at);
    if (!tcas.refs.has_wake()) return;
    const WakeMotion wake = known.motion.update(known.wake, s.pitch, s.on_ground, v, now);
    f.wing_span[k] = known.wake.span;
    f.wing_area[k] = known.wake.area;
    f.mass[k] = known.wake.mass;
    f.wake_cat[k] = static_cast<int>(known.wake.category);
    f.aoa[k] = wake.aoa;
    f.lift[k] = wake.lift;
}

// The drawn planes, where the slots step just put them: targets 1 to 19 are planes 1 to 19.
void put_drawn(TcasTargets& tcas, const Slots& slots, const Pilots& pilots, double now) {
    for (std::size_t k = 0; k < slots.poses.size(); ++k) {
        const std::optional<PlanePose>& pose = slots.poses[k];
        if (!pose) continue;
        const RemotePilot& pilot = *pose->entry;
        if (!tcas_eligible(pilot, now)) continue;
        const State& s = *pilot.drawn_state;
        // The plane's psi is the heading plus the north offset.
        const float north_offset = pose->psi - s.heading;
        put_target(tcas, k + 1, pose->pilot, known_for(tcas, pilots, pose->pilot, pilot, k + 1, now), Shown::of(s),
                   pilot.drawn_velocity, Placed{pose->x, pose->y, pose->z, pose->psi, north_offset}, now);
    }
}

// A slot number alone is not enough: its pose may be empty or another pilot's. Such a pilot counts
// as undrawn, so put_others can still list it.
bool drawn(const Slots& slots, std::uint32_t id, const RemotePilot& pilot) {
    if (!pilot.slot) return false;
    const auto& pose = slots.poses[static_cast<std::size_t>(*pilot.slot)];
    return pose && pose->pilot == id;
}

// Whether a pilot the slots step ranked may be a target: a proven pilot still sending
// (`tcas_eligible`), within 100 nm or reached directly.
bool may_be_target(const Ranked& r, double now) {
    return tcas_eligible(*r.pilot, now) && (r.distance < traffic_range_nm || r.pilot->direct_addr);
}

// The targets beyond the drawn planes, into `tcas.others`: of the pilots that may be targets and
// are not drawn, the best (proven pilots first, each nearest first), as many as there is room
// for, in the order of their ids: a target keeps its index while it stays among them, and what
// the simulator holds at that index needs no writing again.
void select_others(TcasTargets& tcas, const Slots& slots, double now) {
    constexpr std::size_t room = tcas_target_limit - plane_count;
    std::vector<Ranked>& others = tcas.others;
    others.clear();
    for (const Ranked& r : slots.ranking) {  // in the order of their ids
        if (may_be_target(r, now) && !drawn(slots, r.id, *r.pilot)) others.push_back(r);
    }
    if (others.size() <= room) return;
    std::nth_element(others.begin(), others.begin() + room, others.end(), ranks_before);
    others.resize(room);
    std::sort(others.begin(), others.end(), [](const Ranked& a, const Ranked& b) { return a.id < b.id; });
}

void put_others(TcasTargets& tcas, const Pilots& pilots, double delay, double now) {
    std::size_t k = first_undrawn;
    for (const Ranked& r : tcas.others) {
        const RemotePilot& pilot = *r.pilot;
        const std::optional<Track::Glance> g = pilot.track.glance(now, delay);
        if (!g) continue;
        TcasTargets::Known& known = known_for(tcas, pilots, r.id, pilot, k, now);
        const LocalPosition at = local_point(g->at.lat, g->at.lon, g->at.elev);
        if (!known.north_at || now - *known.north_at >= TcasTargets::north_refresh || now < *known.north_at) {
            known.north_offset = north_offset_at(g->at.lat, g->at.lon, g->at.elev, at);
            known.north_at = now;
        }
        put_target(tcas, k, r.id, known, Shown::of(*g), g->velocity,
                   Placed{at.x, at.y, at.z, local_heading(known.north_offset, g->heading), known.north_offset}, now);
        ++k;
    }
}

// Writes the elements of one array, `unit` values each, from the first to the last that differs
// from what the simulator holds from us, and notes them as held.
template <class T, std::size_t N, class Write>
void write_changed(const std::array<T, N>& now, std::array<T, N>& held, std::size_t unit, Write&& write) {
    const std::size_t begin = unit, end = N;  // element 0 is the user's aircraft
    if (std::memcmp(now.data() + begin, held.data() + begin, (end - begin) * sizeof(T)) == 0) return;
    const auto differs = [&](std::size_t i) { return std::memcmp(&now[i], &held[i], sizeof(T)) != 0; };
    std::size_t first = begin, last = end - 1;
    while (!differs(first)) ++first;
    while (!differs(last)) --last;
    first -= first % unit;
    last += unit - 1 - last % unit;
    const std::size_t count = last + 1 - first;
    write(std::span<const T>(now.data() + first, count), static_cast<int>(first));
    std::copy_n(now.begin() + static_cast<std::ptrdiff_t>(first), count, held.begin() + static_cast<std::ptrdiff_t>(first));
}

// The target's position at every index that holds one, every frame, a run of targets at a time:
// the simulator hears from each of them in every frame.
void write_positions(const TcasTargets& tcas) {
    const TcasRefs& refs = tcas.refs;
    const TcasFrame& f = tcas.frame;
    std::size_t k = 1;
    while (k < tcas_entries) {
        if (tcas.pilot[k] == 0) {
            ++k;
            continue;
        }
        std::size_t end = k;
        while (end < tcas_entries && tcas.pilot[end] != 0) ++end;
        for (const auto& [ref, values] : {std::pair{refs.x, &f.x}, std::pair{refs.y, &f.y}, std::pair{refs.z, &f.z}}) {
            set_floats(ref, std::span(*values).subspan(k, end - k), static_cast<int>(k));
        }
        k = end;
    }
}

// Writes this frame's targets: positions always, the rest where it changed.
void write_targets(TcasTargets& tcas) {
    const TcasRefs& refs = tcas.refs;
    const TcasFrame& f = tcas.frame;
    TcasFrame& held = tcas.written;
    write_positions(tcas);
    const auto ints = [&](xp::DataRef ref, const auto& values, auto& written) {
        if (ref) write_changed(values, written, 1, [&](std::span<const int> v, int offset) { set_ints(ref, v, offset); });
    };
    const auto floats = [&](xp::DataRef ref, const auto& values, auto& written) {
        if (ref) write_changed(values, written, 1, [&](std::span<const float> v, int offset) { set_floats(ref, v, offset); });
    };
    const auto bytes = [&](xp::DataRef ref, const auto& values, auto& written) {
        if (ref) {
            write_changed(values, written, tcas_text_bytes,
                          [&](std::span<const std::uint8_t> v, int offset) { set_bytes(ref, v, offset); });
        }
    };
    ints(refs.mode_s_id, f.mode_s, held.mode_s);
    ints(refs.ssr_mode, f.ssr, held.ssr);
    bytes(refs.flight_id, f.flight_id, held.flight_id);
    bytes(refs.icao_type, f.icao_type, held.icao_type);
    floats(refs.vx, f.vx, held.vx);
    floats(refs.vy, f.vy, held.vy);
    floats(refs.vz, f.vz, held.vz);
    floats(refs.vertical_speed, f.vs, held.vs);
    floats(refs.psi, f.psi, held.psi);
    floats(refs.the, f.the, held.the);
    floats(refs.phi, f.phi, held.phi);
    ints(refs.weight_on_wheels, f.on_ground, held.on_ground);
    ints(refs.lights, f.lights, held.lights);
    floats(refs.gear_deploy, f.gear, held.gear);
    floats(refs.flap_ratio, f.flap, held.flap);
    floats(refs.wing_span, f.wing_span, held.wing_span);
    floats(refs.wing_area, f.wing_area, held.wing_area);
    ints(refs.wake_cat, f.wake_cat, held.wake_cat);
    floats(refs.mass, f.mass, held.mass);
    floats(refs.aoa, f.aoa, held.aoa);
    floats(refs.lift, f.lift, held.lift);
}

// An index without a target holds no id and casts no wake.
void clear_targets(TcasFrame& f) {
    f.mode_s.fill(0);
    for (auto* values : {&f.wing_span, &f.wing_area, &f.mass, &f.aoa, &f.lift}) values->fill(0.0f);
    f.wake_cat.fill(0);
}

// The highest index in use, not the number of targets: planes at 1 and 2 and another pilot at 20
// give 20. 0 means no target.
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
                    .flap_ratio = target_ref("position/flap_ratio"),
                    .wing_span = target_ref("wake/wing_span_m"),
                    .wing_area = target_ref("wake/wing_area_m2"),
                    .wake_cat = target_ref("wake/wake_cat"),
                    .mass = target_ref("wake/mass_kg"),
                    .aoa = target_ref("wake/aoa"),
                    .lift = target_ref("wake/lift_N")};
}

// Every step before the mask is reversible, so different sender ids stay different until the top 8
// bits are cut off. After that two can meet, which known_for resolves. Sender id 0 mixes to 0 and
// becomes 1.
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
        // The cast keeps isalnum within the values it accepts, and the 0x80 test drops non-ASCII
        // bytes in any locale. "ab-123 cde" gives "AB123CD", cut at 7.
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
    // A file named after a type whose wing we know: "a321.acf" is an A321.
    constexpr std::string_view extension = ".acf";
    if (file.size() <= extension.size() || file.size() > extension.size() + flight_id_chars) return {};
    std::string stem(file.substr(0, file.size() - extension.size()));
    for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string_view ext = file.substr(stem.size());
    const bool acf_file = std::equal(ext.begin(), ext.end(), extension.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
    });
    const std::optional<AircraftType> type = aircraft_type(stem);
    return acf_file && type ? type->icao : std::string_view{};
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
        // Whatever the simulator holds is not ours: every value counts as changed.
        std::memset(static_cast<void*>(&tcas.written), 0xFF, sizeof tcas.written);
    }
    tcas.pilot.fill(0);
    clear_targets(tcas.frame);
    put_drawn(tcas, slots, pilots, now);
    select_others(tcas, slots, now);
    put_others(tcas, pilots, delay, now);
    write_targets(tcas);
    tcas.last_pilot = tcas.pilot;
    slots.tcas_targets = highest_index(tcas.pilot);
    forget_departed(tcas, pilots);
}

void release_tcas(TcasTargets& tcas, Slots& slots) {
    slots.tcas_targets = 0;
    if (!tcas.overriding) return;
    tcas.overriding = false;
    tcas.pilot.fill(0);
    tcas.last_pilot.fill(0);
    tcas.known_at.fill(nullptr);
    clear_targets(tcas.frame);
    write_targets(tcas);
    set_int(tcas.refs.override_tcas, 0);
}

}  // namespace corvane
