#pragma once

// What hits and collisions do to the own aircraft: simulator failures drawn at random with fixed
// odds, remembered so that a repair undoes exactly those.

#include <cstdint>
#include <string>
#include <vector>

#include "xplm/host_types.h"

namespace corvane::weapons {

// xorshift64: x ^= x << 13; x ^= x >> 7; x ^= x << 17.
struct Rng {
    std::uint64_t x = 1;

    std::uint64_t next();
    // A fresh chance in 0..0.9999 is below p.
    bool with_probability(double p);
    // An index below k.
    std::uint64_t index_below(std::uint64_t k) { return next() % k; }
};

// Seeded with the system clock in nanoseconds since the Unix epoch, or 1 before it.
std::uint64_t clock_seed();

struct DamageState {
    std::vector<std::string> failed;  // failure dataref paths we set, each once
    xp::DataRef engines_ref = nullptr;  // sim/aircraft/engine/acf_num_engines
    Rng rng;

    // Looks the engine count up and seeds the generator.
    static DamageState create(std::uint64_t seed);

    // Sets sim/operation/failures/{name} to 6 (failed) and remembers it; a failure this
    // simulator lacks is skipped without a word, and one already failed by somebody else is left
    // to them.
    void fail(const std::string& name);
    // The engine count limited to 1..8; 1 without the dataref.
    int engines() const;
};

// A missile exploding d m away: sets failures and returns the texts to show.
std::vector<std::string> missile_damage(DamageState& damage, double d);

// A mid-air collision: sets failures, logs "damage: {text}" and returns the text.
std::string collision_damage(DamageState& damage);

// Sets every failure we set back to 0 (working) and forgets them.
void repair(DamageState& damage);

}  // namespace corvane::weapons
