#pragma once

// Missiles fired by the user's aircraft, driven through sim/weapons/* as the simulator does:
// the slot's action mode 1 with position and velocity while it flies, then 2 where it explodes,
// then 0 once the explosion is over.

#include <optional>
#include <string>
#include <vector>

#include "world.h"

namespace simhost {

struct ScriptedMissile {
    int slot = 0;
    double fired = 0.0;        // runner time of the launch
    double flight = 0.0;       // s until it explodes
    Local from, to;            // launch point and target, local frame
    Geo target;
};

struct MissileTruth {
    int slot = 0;
    int mode = 0;
    Geo at;
};

class ScriptedMissiles {
public:
    // "SLOT,LAT,LON,ELEV,SECONDS": from the own aircraft to the point, exploding after SECONDS.
    // Returns false for a bad value.
    bool fire(const std::string& value, double now, const Geo& own);
    // Writes the weapons datarefs for runner time t; returns what each active slot is doing.
    std::vector<MissileTruth> step(World& w, double t);

    static constexpr double exploded_for = 2.0;  // s the simulator keeps reporting mode 2

private:
    std::vector<ScriptedMissile> missiles_;
};

}  // namespace simhost
