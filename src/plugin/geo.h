#pragma once

#include <cmath>
#include <numbers>

namespace corvane {

// Great-circle distance in nautical miles (haversine on a sphere of 12,742 km diameter).
inline double great_circle_nm(double lat1, double lon1, double lat2, double lon2) {
    constexpr double to_rad = std::numbers::pi / 180.0;
    const double p1 = lat1 * to_rad, p2 = lat2 * to_rad;
    const double dp = (lat2 - lat1) * to_rad, dl = (lon2 - lon1) * to_rad;
    const double a = std::sin(dp / 2) * std::sin(dp / 2) + std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2);
    return std::asin(std::sqrt(a)) * 12742000.0 / 1852.0;
}

}  // namespace corvane
