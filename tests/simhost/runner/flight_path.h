#pragma once

// Scripted paths for the user's aircraft, as pure functions of time on a sphere of radius
// 6 371 000 m. Ground is taken to be flat at the height the caller gives (the terrain under the
// start point).

namespace simhost {

enum class PathKind { parked, straight, circle, takeoff, landing, bounced };

struct PathPlan {
    PathKind kind = PathKind::parked;
    double lat = 47.4647, lon = 8.5492;  // start point, degrees
    double alt_ft = 0.0;                 // start altitude above sea level
    double heading = 0.0;                // true, degrees
    double speed_kt = 100.0;             // ground speed (take-off: rotation speed)
    double turn_rate = 3.0;              // degrees per second, positive to the right (circle)
    double climb_fpm = 0.0;              // straight and circle; take-off climbs at 1000 when 0
};

struct PathPoint {
    double lat = 0.0, lon = 0.0, elev = 0.0;  // degrees, metres above sea level
    double heading = 0.0, pitch = 0.0, roll = 0.0;  // true, degrees
    double gs = 0.0;      // m/s
    double vs_fpm = 0.0;  // ft/min
    bool on_ground = false;
    double gear = 1.0, flaps = 0.0, throttle = 0.0;
    double g = 1.0;  // normal load factor
};

PathPoint sample_path(const PathPlan& plan, double t, double ground);

// Great-circle helpers on the same sphere.
void destination(double lat, double lon, double bearing, double distance, double& out_lat, double& out_lon);
double bearing_to(double lat1, double lon1, double lat2, double lon2);
double distance_m(double lat1, double lon1, double lat2, double lon2);

inline constexpr double knot = 1852.0 / 3600.0;  // m/s
inline constexpr double foot = 0.3048;           // m
inline constexpr double gravity = 9.80665;       // m/s^2
// Take-off ground roll acceleration and landing roll-out deceleration, m/s^2, and glide path.
inline constexpr double takeoff_accel = 2.5;
inline constexpr double rollout_decel = 2.0;
inline constexpr double glide_deg = 3.0;
// Touchdown loads (g) and how long they last (s); the bounced landing's hop: its height (m), the
// downward acceleration during it (m/s^2) and the wheels' first contact (s).
inline constexpr double touchdown_g = 1.25, touchdown_load_s = 0.5;
inline constexpr double bounce_g = 1.4;
inline constexpr double bounce_height = 1.5, bounce_accel = 3.0, first_contact_s = 0.1;

}  // namespace simhost
