#pragma once

#include <cmath>
#include <numbers>

#include "proto/relay_wire.h"

namespace corvane {

// Great-circle distance in nautical miles, by the formula and earth the relay uses.
inline double great_circle_nm(double lat1, double lon1, double lat2, double lon2) {
    return great_circle_m(lat1, lon1, lat2, lon2) / nautical_mile_m;
}

// Distances from one point to many, for ranking them: a flat projection around the point, whose
// east-west scale follows the latitude half way to the other point, from one cosine and one sine
// of the point's own latitude. Within 100 nm it stays within 0.2 % of the great circle up to 80°
// of latitude; nearer the poles, where no flat projection holds, it is the great circle itself.
class RankingDistance {
public:
    RankingDistance(double lat, double lon) : lat_(lat), lon_(lon) {
        const double rad = lat * std::numbers::pi / 180.0;
        flat_ = std::abs(lat) <= flat_latitude;
        cos_ = std::cos(rad);
        half_sin_ = 0.5 * std::sin(rad) * std::numbers::pi / 180.0;
    }

    double nm(double lat, double lon) const {
        if (!flat_) return great_circle_nm(lat_, lon_, lat, lon);
        const double north = lat - lat_;
        double east = lon - lon_;
        if (east > 180.0 || east < -180.0) east = std::remainder(east, 360.0);  // the shorter way round
        east *= cos_ - half_sin_ * north;
        return std::sqrt(north * north + east * east) * nm_per_degree;
    }

private:
    static constexpr double flat_latitude = 80.0;  // degrees
    static constexpr double nm_per_degree = earth_radius_m * std::numbers::pi / 180.0 / nautical_mile_m;
    double lat_, lon_;
    bool flat_;
    double cos_, half_sin_;  // of the latitude; the sine's half per degree north
};

}  // namespace corvane
