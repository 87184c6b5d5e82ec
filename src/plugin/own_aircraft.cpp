/*
 * Reads the user's own aircraft out of X-Plane's datarefs and turns it into the State packet, a
 * position and the figures learnt when an aircraft loads. OwnRefs::find resolves the handles
 * first, since everything else reads through them. read_aircraft then fills in the path and half
 * span, while sample_state takes a fresh reading at each call and gets its height from
 * height_above_terrain. The sequence counter in OwnAircraft is the one thing sample_state changes
 * there.
 */
#include "plugin/own_aircraft.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>

#include "base/file_name.h"
#include "base/text.h"
#include "models/models.h"
#include "xplm/host.h"

namespace corvane {
namespace {

constexpr int semilen_count = 56;

bool flag(xp::DataRef ref) { return get_int(ref) != 0; }

// The aircraft's .acf path relative to the X-Plane folder, "/"-separated; outside it, the full
// path with forward slashes.
std::string aircraft_path_for_hello(const std::string& system_folder, const std::string& full_path) {
    // relative_path gives nothing for an aircraft outside the X-Plane folder, and only then is the
    // full path used, with its backslashes turned round so that both cases use the same separator.
    if (auto relative = models::relative_path(path_from_utf8(system_folder), path_from_utf8(full_path))) return *relative;
    std::string path = full_path;
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

}  // namespace

OwnRefs OwnRefs::find() {
    OwnRefs refs{
        .latitude = find_dataref("sim/flightmodel/position/latitude"),
        .longitude = find_dataref("sim/flightmodel/position/longitude"),
        .elevation = find_dataref("sim/flightmodel/position/elevation"),
        .y_agl = find_dataref("sim/flightmodel/position/y_agl"),
        .local_x = find_dataref("sim/flightmodel/position/local_x"),
        .local_y = find_dataref("sim/flightmodel/position/local_y"),
        .local_z = find_dataref("sim/flightmodel/position/local_z"),
        .true_theta = find_dataref("sim/flightmodel/position/true_theta"),
        .true_phi = find_dataref("sim/flightmodel/position/true_phi"),
        .true_psi = find_dataref("sim/flightmodel/position/true_psi"),
        .onground_any = find_dataref("sim/flightmodel/failures/onground_any"),
        .groundspeed = find_dataref("sim/flightmodel/position/groundspeed"),
        .indicated_airspeed = find_dataref("sim/flightmodel/position/indicated_airspeed"),
        .vh_ind_fpm = find_dataref("sim/flightmodel/position/vh_ind_fpm"),
        .g_nrml = find_dataref("sim/flightmodel/forces/g_nrml"),
        .is_in_replay = find_dataref("sim/time/is_in_replay"),
        .gear_deploy = find_dataref("sim/flightmodel2/gear/deploy_ratio"),
        .flap1 = find_dataref("sim/flightmodel2/controls/flap1_deploy_ratio"),
        .flap2 = find_dataref("sim/flightmodel2/controls/flap2_deploy_ratio"),
        .speedbrake = find_dataref("sim/flightmodel2/controls/speedbrake_ratio"),
        .slat1 = find_dataref("sim/flightmodel2/controls/slat1_deploy_ratio"),
        .wingsweep = find_dataref("sim/flightmodel2/controls/wingsweep_ratio"),
        .throttle = find_dataref("sim/flightmodel/engine/ENGN_thro"),
        .semilen = find_dataref("sim/aircraft/parts/acf_semilen_JND"),
        .size_x = find_dataref("sim/aircraft/view/acf_size_x"),
    };
    // The index in light_switches is also the bit number sample_state sets in the packet, so
    // reordering that table changes what receivers read from the lights byte.
    for (std::size_t bit = 0; bit < light_switches.size(); ++bit) {
        refs.lights[bit] = find_dataref((std::string("sim/cockpit/electrical/") + light_switches[bit]).c_str());
    }
    return refs;
}

void read_aircraft(OwnAircraft& own, const std::string& system_folder) {
    char name[256] = {};
    char path[1024] = {};
    host_api().XPLMGetNthAircraftModel(0, name, path);
    // strnlen stops at the end of the buffer, so a path that filled it without a terminating zero
    // would still not be read past its end.
    own.acf_full_path = repair_utf8(std::string_view(path, strnlen(path, sizeof path)));
    own.acf_path = aircraft_path_for_hello(system_folder, own.acf_full_path);

    std::array<float, semilen_count> semilen{};
    get_floats(own.own_refs.semilen, semilen);
    // Starting from zero and skipping values that are not finite means that negative, NaN or
    // infinite entries cannot become the half span.
    float largest = 0.0f;
    for (float v : semilen) {
        if (std::isfinite(v)) largest = std::max(largest, v);
    }
    const float width = get_float(own.own_refs.size_x);
    // The wing parts win, then size_x, then a fixed 8 m, and a figure of 1 m or less counts as not
    // given. Parts reaching 17.2 give 17.2; parts reaching 0.6 with a size_x of 12 give 12; 0.6
    // and 0 give 8.
    own.half_span = largest > 1.0f ? largest : width > 1.0f ? width : 8.0f;

    log("our aircraft: " + own.acf_path + " (half span " + format_fixed(own.half_span, 1) + " m, wing " +
        format_fixed(largest, 1) + ", size_x " + format_fixed(width, 1) + ")");
}

// Probes at the aircraft's local x, y and z and subtracts the terrain's local y from the
// aircraft's. With y at 120.0 and terrain at 118.5 the result is 1.5; with terrain at 120.3 the
// difference of -0.3 becomes 0.
float height_above_terrain(const OwnAircraft& own) {
    const OwnRefs& refs = own.own_refs;
    const double y = get_double(refs.local_y);
    const std::optional<double> terrain =
        terrain_height(own.terrain_probe, get_double(refs.local_x), y, get_double(refs.local_z));
    if (!terrain) return get_float(refs.y_agl);
    return static_cast<float>(std::max(y - *terrain, 0.0));
}

// Each call uses up a sequence number, so call it once per State to be sent. The counter is raised
// before it is copied, which makes the first State number 1 and leaves last_seq equal to the
// newest one handed out.
State sample_state(OwnAircraft& own, std::uint32_t own_id, double now, std::vector<MissileEntry> missiles) {
    const OwnRefs& refs = own.own_refs;
    own.last_seq += 1;
    State s;
    s.id = own_id;
    s.seq = own.last_seq;
    s.t = now;
    s.lat = get_double(refs.latitude);
    s.lon = get_double(refs.longitude);
    s.elev = get_double(refs.elevation);
    s.agl = height_above_terrain(own);
    s.pitch = get_float(refs.true_theta);
    s.roll = get_float(refs.true_phi);
    s.heading = get_float(refs.true_psi);
    get_floats(refs.gear_deploy, s.gear);
    s.flap = get_float(refs.flap1);
    s.flap2 = get_float(refs.flap2);
    s.speedbrake = get_float(refs.speedbrake);
    s.spoiler = get_float(refs.speedbrake);
    s.slat = get_float(refs.slat1);
    s.sweep = get_float(refs.wingsweep);
    get_floats(refs.throttle, s.throttle);
    s.on_ground = flag(refs.onground_any);
    // Switches 0 and 2 on, with the others off, give 1 | 4 = 5. The field is a single byte, so a
    // ninth switch would be lost in the cast.
    for (std::size_t bit = 0; bit < refs.lights.size(); ++bit) {
        if (flag(refs.lights[bit])) s.lights = static_cast<std::uint8_t>(s.lights | (1u << bit));
    }
    s.missiles = std::move(missiles);
    s.gs = get_float(refs.groundspeed);
    s.vs = get_float(refs.vh_ind_fpm);
    return s;
}

OwnPosition own_position(const OwnRefs& refs) {
    return {get_double(refs.latitude), get_double(refs.longitude), get_double(refs.elevation)};
}

}  // namespace corvane
