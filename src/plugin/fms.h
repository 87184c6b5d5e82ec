#pragma once

// The aircraft's flight plan as the simulator's optional FMS functions give it.

#include <string>
#include <vector>

namespace corvane {

struct FmsEntry {
    int nav_type = 0;  // the simulator's navigation type; 1 is an airport
    std::string nav_id;
};

inline constexpr int nav_airport = 1;
inline constexpr int max_fms_entries = 500;

// Which pair of FMS functions the running simulator has: "4.1" (the flight-plan pair), "old"
// or "none".
const char* fms_api_name();

// The entries of the pilot's primary flight plan (at most 500), through the newer functions when
// they report entries, else the older ones; empty without either.
std::vector<FmsEntry> fms_entries();

}  // namespace corvane
