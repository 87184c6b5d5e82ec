/*
 * Turns explosions and collisions into simulator failures and takes them back on repair. Failures
 * are set through DamageState::fail, which records the dataref path, and repair walks that record.
 * The random choices all draw from the one generator inside DamageState, so adding, removing or
 * reordering a draw changes every later result for the same seed.
 */
#include "weapons/damage.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "xplm/host.h"

namespace corvane::weapons {
namespace {

constexpr int failed_value = 6;
constexpr int working_value = 0;
constexpr const char* failure_prefix = "sim/operation/failures/";

std::string side_of(Rng& rng) { return rng.with_probability(0.5) ? "L" : "R"; }

// One side's wing torn off and every engine on fire.
void tear_wing_off(DamageState& damage, const std::string& side) {
    damage.fail("rel_wing1" + side);
    damage.fail("rel_wing2" + side);
    for (int i = 0; i < damage.engines(); ++i) damage.fail("rel_engfir" + std::to_string(i));
}

}  // namespace

// The state must not be zero: shifting and xoring zero gives zero again, and each later draw would
// be 0.
std::uint64_t Rng::next() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

// The draw has steps of 1/10000: for p = 0.4 the remainders 0 to 3999 succeed and 4000 does not.
bool Rng::with_probability(double p) { return static_cast<double>(next() % 10000) / 10000.0 < p; }

std::uint64_t clock_seed() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // Setting the lowest bit keeps the seed from being zero, which the generator could not leave.
    return ns < 0 ? 1 : static_cast<std::uint64_t>(ns) | 1;
}

DamageState DamageState::create(std::uint64_t seed) {
    DamageState damage;
    damage.engines_ref = find_dataref("sim/aircraft/engine/acf_num_engines");
    damage.rng.x = seed;
    return damage;
}

void DamageState::fail(const std::string& name) {
    const std::string path = failure_prefix + name;
    const xp::DataRef ref = find_dataref(path.c_str());
    if (!ref) return;
    // A path already on our list is set again even if it was repaired in the meantime, but it is
    // not listed twice.
    const bool ours = std::find(failed.begin(), failed.end(), path) != failed.end();
    // Already failed by the simulator or the pilot: theirs to undo, not ours.
    if (!ours && get_int(ref) == failed_value) return;
    set_int(ref, failed_value);
    if (!ours) failed.push_back(path);
}

// The lower limit also protects the draws in missile_damage, where a count of 0 would mean a
// remainder by zero.
int DamageState::engines() const { return engines_ref ? std::clamp(get_int(engines_ref), 1, 8) : 1; }

std::vector<std::string> missile_damage(DamageState& damage, double d) {
    const int n = damage.engines();
    const std::string side = side_of(damage.rng);
    Rng& rng = damage.rng;
    // The side is drawn before this test, so both branches use it. A hit this close skips the
    // single draws below.
    if (d < 8.0) {
        tear_wing_off(damage, side);
        return {"wing " + side + " torn off, engines on fire"};
    }
    std::vector<std::string> texts;
    const auto e = static_cast<int>(rng.index_below(static_cast<std::uint64_t>(n)));
    damage.fail("rel_engfir" + std::to_string(e));
    texts.push_back("engine " + std::to_string(e + 1) + " on fire");
    if (n > 1 && rng.with_probability(0.4)) {
        // Picks a second engine that differs from the first by stepping 1 to n - 1 places on from
        // e. With n = 4 and e = 2 the sum is 3, 4 or 5, which wraps to 3, 0 or 1. Indices count
        // from 0, the texts from 1.
        const auto e2 = static_cast<int>((rng.index_below(static_cast<std::uint64_t>(n - 1)) +
                                          static_cast<std::uint64_t>(e) + 1) %
                                         static_cast<std::uint64_t>(n));
        damage.fail("rel_engfai" + std::to_string(e2));
        texts.push_back("engine " + std::to_string(e2 + 1) + " failed");
    }
    if (rng.with_probability(0.7)) {
        damage.fail("rel_hydleak");
        texts.push_back("hydraulic leak");
    }
    // This failure adds no text of its own, so the returned list can be shorter than the list of
    // failures set.
    if (rng.with_probability(0.4)) damage.fail("rel_hydleak2");
    if (rng.with_probability(0.5)) {
        static constexpr std::array<const char*, 6> controls = {"rel_fc_ail_L", "rel_fc_ail_R", "rel_fc_elv_U",
                                                                "rel_fc_elv_D", "rel_fc_rud_L", "rel_fc_rud_R"};
        damage.fail(controls[rng.index_below(controls.size())]);
        texts.push_back("flight controls damaged");
    }
    if (rng.with_probability(0.4)) {
        damage.fail("rel_" + side + "_flp_off");
        texts.push_back("flap " + side + " gone");
    }
    // The distance is tested first, so from 20 m on no random number is used up here.
    if (d < 20.0 && rng.with_probability(0.35)) {
        damage.fail("rel_wing1" + side);
        texts.push_back("wing " + side + " damaged");
    }
    damage.fail("rel_smoke_cpit");
    return texts;
}

std::string collision_damage(DamageState& damage) {
    const std::string side = side_of(damage.rng);
    tear_wing_off(damage, side);
    const std::string text = "collision: wing " + side + " torn off, engines on fire";
    log("damage: " + text);
    return text;
}

void repair(DamageState& damage) {
    // Each path is looked up afresh; one that no longer resolves is skipped, and the list is
    // emptied all the same.
    for (const std::string& path : damage.failed) {
        if (const xp::DataRef ref = find_dataref(path.c_str())) set_int(ref, working_value);
    }
    damage.failed.clear();
}

}  // namespace corvane::weapons
