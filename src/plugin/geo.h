#pragma once

#include "proto/relay_wire.h"

namespace corvane {

// Great-circle distance in nautical miles, by the formula and earth the relay uses.
inline double great_circle_nm(double lat1, double lon1, double lat2, double lon2) {
    return great_circle_m(lat1, lon1, lat2, lon2) / nautical_mile_m;
}

}  // namespace corvane
