#pragma once

// The own aircraft's live position as the web map reads it: JSON with a fixed key order and no
// spaces.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::localmap {

// Before the first publish.
inline constexpr std::string_view live_none = R"({"live":false})";
// While the simulator replays a recording.
inline constexpr std::string_view live_replay = R"({"live":false,"replay":true})";

struct LiveFix {
    std::uint64_t t = 0;   // ms since 1970-01-01 UTC
    double lat = 0.0;      // degrees
    double lon = 0.0;      // degrees
    double alt = 0.0;      // m above sea level
    float hdg = 0.0f;      // degrees true
    float gs = 0.0f;       // m/s over the ground
    float ias = 0.0f;      // kt indicated
    float vs = 0.0f;       // ft/min
    float agl = 0.0f;      // m above ground, the simulator's own figure
    std::string id;        // the relay id, "xpc" and 8 hexadecimal digits
    bool share = false;    // shown on everyone's map (the map_public setting)
    bool on = false;       // ... and the relay connection is up
};

std::string live_json(const LiveFix& fix);

// Plain decimal without exponent, the fewest digits that read back to the same value of the
// number's own width; whole values without a decimal point. JSON has no infinity or NaN: such
// a value is written as 0.
std::string json_number(double value);
std::string json_number(float value);

}  // namespace corvane::localmap
