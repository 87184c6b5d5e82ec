/*
 * Moves scripted missiles in a straight line at constant speed and shows them through the weapons
 * datarefs. fire() checks and stores a launch in the local frame; step(), called with the current
 * runner time, works out positions from the launch data, writes the datarefs back and drops
 * missiles whose explosion is over. A slot holds one missile at a time.
 */
#include "missiles.h"

#include <algorithm>

#include "options.h"
#include "base/text.h"

namespace simhost {

namespace {

constexpr int slots = 25;

// Keeps empty parts, so "a,,b" gives three and an empty text gives one empty part.
std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto pos = text.find(',', start);
        out.push_back(text.substr(start, pos - start));
        if (pos == std::string::npos) return out;
        start = pos + 1;
    }
}

}  // namespace

bool ScriptedMissiles::fire(const std::string& value, double now, const Geo& own) {
    const auto parts = split_commas(value);
    if (parts.size() != 5) return false;
    std::vector<double> n;
    for (const auto& p : parts) {
        const auto v = corvane::parse_double(p);
        if (!v) return false;
        n.push_back(*v);
    }
    // The slot becomes an array index in step() and the flight time a divisor, so both are checked
    // here. Written with a negation, the last test also rejects NaN.
    if (n[0] < 0 || n[0] >= slots || !(n[4] > 0)) return false;
    const LocalFrame& frame = world().frame;
    ScriptedMissile m;
    m.slot = static_cast<int>(n[0]);
    m.fired = now;
    m.flight = n[4];
    m.from = frame.to_local(own.lat, own.lon, own.alt);
    m.target = {n[1], n[2], n[3]};
    m.to = frame.to_local(n[1], n[2], n[3]);
    // A new launch replaces whatever the slot still held.
    std::erase_if(missiles_, [&](const ScriptedMissile& old) { return old.slot == m.slot; });
    missiles_.push_back(m);
    auto& d = world().datarefs;
    // The count only grows: firing slot 3 with a count of 2 raises it to 4.
    d.set_int("sim/weapons/weapon_count", std::max(d.get_int("sim/weapons/weapon_count"), m.slot + 1));
    return true;
}

std::vector<MissileTruth> ScriptedMissiles::step(World& w, double t) {
    auto& d = w.datarefs;
    // Read in full and written back in full, so slots without a scripted missile keep their
    // values. The arrays must reach past the highest slot in use.
    std::vector<int> mode = d.ints("sim/weapons/action_mode");
    std::vector<float> x = d.floats("sim/weapons/x"), y = d.floats("sim/weapons/y"), z = d.floats("sim/weapons/z");
    std::vector<float> vx = d.floats("sim/weapons/vx"), vy = d.floats("sim/weapons/vy"),
                       vz = d.floats("sim/weapons/vz");
    std::vector<MissileTruth> truth;
    for (const ScriptedMissile& m : missiles_) {
        const auto k = static_cast<std::size_t>(m.slot);
        // Capped at 1, which holds an exploding missile at its target.
        const double f = std::min((t - m.fired) / m.flight, 1.0);
        const Local at{m.from.x + (m.to.x - m.from.x) * f, m.from.y + (m.to.y - m.from.y) * f,
                       m.from.z + (m.to.z - m.from.z) * f};
        const bool flying = f < 1.0;
        const bool exploding = !flying && t - m.fired - m.flight < exploded_for;
        // Fired at 10 s with a flight of 4 s, the mode is 1 at 12 s, 2 from 14 s and 0 from 16 s.
        mode[k] = flying ? 1 : exploding ? 2 : 0;
        x[k] = static_cast<float>(at.x);
        y[k] = static_cast<float>(at.y);
        z[k] = static_cast<float>(at.z);
        vx[k] = flying ? static_cast<float>((m.to.x - m.from.x) / m.flight) : 0.0f;
        vy[k] = flying ? static_cast<float>((m.to.y - m.from.y) / m.flight) : 0.0f;
        vz[k] = flying ? static_cast<float>((m.to.z - m.from.z) / m.flight) : 0.0f;
        if (mode[k] != 0) truth.push_back({m.slot, mode[k], w.frame.to_world(at.x, at.y, at.z)});
    }
    // Erased only after the loop, so the slot's mode 0 still gets written once; afterwards nobody
    // would clear it.
    std::erase_if(missiles_, [&](const ScriptedMissile& m) { return t - m.fired - m.flight >= exploded_for; });
    d.set_ints("sim/weapons/action_mode", mode);
    for (auto [name, values] : {std::pair{"x", &x}, {"y", &y}, {"z", &z}, {"vx", &vx}, {"vy", &vy}, {"vz", &vz}})
        d.set_floats(std::string("sim/weapons/") + name, *values);
    return truth;
}

}  // namespace simhost
