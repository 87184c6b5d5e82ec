// The local coordinate frame and the terrain probe.

#include <cmath>
#include <numbers>

#include "world.h"

namespace simhost {

namespace {
// Projects latitude, longitude and altitude onto a flat frame around a reference point and back,
// and exports both conversions and a terrain probe as C functions. The exported functions log each
// call in the shared world and work through its frame. A probe has to be created before it can be
// queried; the query turns x and z back into latitude and longitude and asks the world's terrain
// for the height there. Altitude passes through as y unchanged, so the curve of the earth never
// shows in y.
constexpr double deg = std::numbers::pi / 180.0;
}

Local LocalFrame::to_local(double lat, double lon, double alt) const {
    const double p0 = ref_lat * deg, p = lat * deg, dl = (lon - ref_lon) * deg;
    // Azimuthal equidistant: the angular distance c from the reference, kept precise near 0.
    const double east = std::cos(p) * std::sin(dl);
    const double north = std::cos(p0) * std::sin(p) - std::sin(p0) * std::cos(p) * std::cos(dl);
    const double cos_c = std::sin(p0) * std::sin(p) + std::cos(p0) * std::cos(p) * std::cos(dl);
    const double sin_c = std::hypot(east, north);
    const double c = std::atan2(sin_c, cos_c);
    // c / sin_c tends to 1 as the angle shrinks, so 1.0 is the limit at the reference point, where
    // the division would be 0 / 0.
    const double k = sin_c > 0.0 ? c / sin_c : 1.0;
    // North is -z, hence the sign; to_world negates z again to undo it.
    return Local{earth_radius * k * east, alt, -earth_radius * k * north};
}

Geo LocalFrame::to_world(double x, double y, double z) const {
    const double p0 = ref_lat * deg;
    const double east = x, north = -z;
    const double rho = std::hypot(east, north);
    // The latitude formula divides by rho, so the reference point is answered directly.
    if (rho == 0.0) return Geo{ref_lat, ref_lon, y};
    const double c = rho / earth_radius;
    const double lat = std::asin(std::cos(c) * std::sin(p0) + north * std::sin(c) * std::cos(p0) / rho);
    // Both arguments carry the factor rho, which atan2 cancels; no division is needed and the
    // quadrant is kept.
    const double dl =
        std::atan2(east * std::sin(c), rho * std::cos(p0) * std::cos(c) - north * std::sin(p0) * std::sin(c));
    // A reference at 179.5 with dl of 1 degree gives 180.5, which wraps to -179.5.
    double lon = ref_lon + dl / deg;
    if (lon > 180.0) lon -= 360.0;
    if (lon < -180.0) lon += 360.0;
    return Geo{lat / deg, lon, y};
}

double LocalFrame::north_offset(double lat, double lon) const {
    // Direction of a small step north, in the local frame.
    const Local a = to_local(lat, lon, 0.0);
    const Local b = to_local(lat + 0.001, lon, 0.0);
    // Clockwise is positive: a step that drifts towards -x gives a negative angle.
    return std::atan2(b.x - a.x, -(b.z - a.z)) / deg;
}

}  // namespace simhost

using simhost::world;

extern "C" {

void XPLMWorldToLocal(double lat, double lon, double alt, double* out_x, double* out_y, double* out_z) {
    world().note_call("XPLMWorldToLocal");
    const simhost::Local l = world().frame.to_local(lat, lon, alt);
    if (out_x) *out_x = l.x;
    if (out_y) *out_y = l.y;
    if (out_z) *out_z = l.z;
}

void XPLMLocalToWorld(double x, double y, double z, double* out_lat, double* out_lon, double* out_alt) {
    world().note_call("XPLMLocalToWorld");
    const simhost::Geo g = world().frame.to_world(x, y, z);
    if (out_lat) *out_lat = g.lat;
    if (out_lon) *out_lon = g.lon;
    if (out_alt) *out_alt = g.alt;
}

void* XPLMCreateProbe(int probe_type) {
    auto& w = world();
    w.note_call("XPLMCreateProbe");
    if (probe_type != 0) w.note_misuse("XPLMCreateProbe: unknown probe type " + std::to_string(probe_type));
    const simhost::Handle id = w.new_handle();
    w.probes[id] = simhost::Probe{id, probe_type, 0};
    return simhost::to_ptr(id);
}

void XPLMDestroyProbe(void* probe) {
    auto& w = world();
    w.note_call("XPLMDestroyProbe");
    if (w.probes.erase(simhost::from_ptr(probe)) == 0) w.note_misuse("XPLMDestroyProbe: not a live probe");
}

int XPLMProbeTerrainXYZ(void* probe, float x, float y, float z, simhost::ProbeRecord* out) {
    auto& w = world();
    w.note_call("XPLMProbeTerrainXYZ");
    auto it = w.probes.find(simhost::from_ptr(probe));
    if (it == w.probes.end()) {
        w.note_misuse("XPLMProbeTerrainXYZ: not a live probe");
        return 1;
    }
    // The caller fills in struct_size; it is checked before anything is written to the record.
    if (out == nullptr || out->struct_size != static_cast<int>(sizeof(simhost::ProbeRecord))) {
        w.note_misuse("XPLMProbeTerrainXYZ: result record size is not 44");
        return 1;
    }
    // Counted before the miss check, so a miss counts as a probe but a refused call does not.
    ++it->second.probes;
    (void)y;
    if (w.terrain.probe_misses) return 2;
    // The terrain straight below (or above) the point.
    const simhost::Geo g = w.frame.to_world(x, 0.0, z);
    const double h = w.terrain.height_at(g.lat, g.lon);
    out->location_x = x;
    out->location_y = static_cast<float>(h);
    out->location_z = z;
    out->normal_x = 0.0f;
    out->normal_y = 1.0f;
    out->normal_z = 0.0f;
    out->velocity_x = out->velocity_y = out->velocity_z = 0.0f;
    out->is_wet = w.terrain.wet ? 1 : 0;
    return 0;
}

}  // extern "C"
