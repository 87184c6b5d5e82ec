// Typed datarefs: the registry, the simulator's default set, and the host's dataref functions
// with the simulator's offset/count rules.

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "world.h"

namespace simhost {

// Number of elements: the present length for the array types, and 1 for a scalar. For text of
// variable size this includes the closing zero.
int Dataref::size() const {
    switch (type) {
        case DataType::IntArray: return static_cast<int>(vi.size());
        case DataType::FloatArray: return static_cast<int>(vf.size());
        case DataType::Bytes: return static_cast<int>(bytes.size());
        default: return 1;
    }
}

// Creates the dataref, or resets an existing one of that name in place. The reset reuses the same
// record, so handles already given out keep pointing at it and no capacity is used up. The
// returned reference lets the caller set a first value or a guard in the same statement.
Dataref& Datarefs::define(const std::string& name, DataType type, int size, bool writable) {
    auto it = refs_.find(name);
    if (it == refs_.end()) {
        // Checked before a record is taken, so a full registry throws and stays as it was.
        if (used_ == capacity) throw std::length_error("simhost: more than " + std::to_string(capacity) + " datarefs");
        // The map stores the address of the record, and plug-ins hold the same address as their
        // handle, so records_ must not move its elements.
        it = refs_.emplace(name, &records_[used_++]).first;
    }
    Dataref& r = *it->second;
    // Wipes everything from an earlier definition, including guard, tcas_targets, variable_size
    // and the write stamps. Those flags therefore have to be set after define() and again after
    // each redefinition.
    r = Dataref{};
    r.name = name;
    r.type = type;
    r.writable = writable;
    // A negative size counts as 0; converted directly to an unsigned type it would ask for an
    // enormous array. Scalars ignore the size.
    const auto n = static_cast<std::size_t>(std::max(size, 0));
    if (type == DataType::IntArray) r.vi.assign(n, 0);
    if (type == DataType::FloatArray) r.vf.assign(n, 0.0f);
    if (type == DataType::Bytes) r.bytes.assign(n, 0);
    return r;
}

// The lookup as a plug-in sees it: an unregistered dataref gives null, just like an unknown name.
Dataref* Datarefs::find(std::string_view name) {
    auto it = refs_.find(name);
    if (it == refs_.end() || !it->second->registered) return nullptr;
    return it->second;
}

// The lookup for tests and the simulator itself: it ignores registration and throws on an unknown
// name, so a misspelt name cannot pass unnoticed.
Dataref& Datarefs::at(std::string_view name) {
    auto it = refs_.find(name);
    if (it == refs_.end()) throw std::out_of_range("simhost: no dataref " + std::string(name));
    return *it->second;
}

void Datarefs::unregister_all() {
    // Clears the flag and keeps records and values. A plug-in still holding a pointer gets 0 from
    // the read functions, and its writes have no effect.
    for (auto& [name, r] : refs_) r->registered = false;
}

// Demands the exact type, with no conversion even between Float and Double, because each type
// lives in its own member and the wrong one would be read or changed silently.
Dataref& Datarefs::typed(std::string_view name, DataType type) {
    Dataref& r = at(name);
    if (r.type != type) throw std::invalid_argument("simhost: dataref " + std::string(name) + " has another type");
    return r;
}

// The setters from here to set_text() act as the simulator: they skip the writable flag and the
// guards, and neither count as plug-in writes nor stamp written_frame.
void Datarefs::set_int(std::string_view name, int value) { typed(name, DataType::Int).i = value; }
void Datarefs::set_float(std::string_view name, float value) { typed(name, DataType::Float).f = value; }
void Datarefs::set_double(std::string_view name, double value) { typed(name, DataType::Double).d = value; }

void Datarefs::set_ints(std::string_view name, const std::vector<int>& values, int offset) {
    auto& v = typed(name, DataType::IntArray).vi;
    // Values past the end are dropped: three values at offset 8 of a 10-element array set elements
    // 8 and 9. A negative offset becomes a huge unsigned number, so the loop ends before its first
    // write.
    for (std::size_t k = 0; k < values.size() && static_cast<std::size_t>(offset) + k < v.size(); ++k)
        v[static_cast<std::size_t>(offset) + k] = values[k];
}

// Same clipping as set_ints(). Since written_frame is not stamped, filling position/x this way
// does not make a target appear in tcas_targets().
void Datarefs::set_floats(std::string_view name, const std::vector<float>& values, int offset) {
    auto& v = typed(name, DataType::FloatArray).vf;
    for (std::size_t k = 0; k < values.size() && static_cast<std::size_t>(offset) + k < v.size(); ++k)
        v[static_cast<std::size_t>(offset) + k] = values[k];
}

void Datarefs::set_text(std::string_view name, std::string_view text) {
    Dataref& r = typed(name, DataType::Bytes);
    // The array takes the length of the text plus a closing zero, so its reported size changes
    // with each text: "abc" gives 4.
    if (r.variable_size) {
        r.bytes.assign(text.begin(), text.end());
        r.bytes.push_back(0);
        return;
    }
    // Cleared first, so that a shorter text leaves no tail of the longer one before it.
    std::fill(r.bytes.begin(), r.bytes.end(), std::uint8_t{0});
    // Text that fills the array is stored without a closing zero: in the 8 bytes of flight_id,
    // "N172SP" is followed by two zeros, while eight characters leave no room for one.
    std::copy_n(text.begin(), std::min(text.size(), r.bytes.size()), r.bytes.begin());
}

int Datarefs::get_int(std::string_view name) { return typed(name, DataType::Int).i; }
float Datarefs::get_float(std::string_view name) { return typed(name, DataType::Float).f; }
double Datarefs::get_double(std::string_view name) { return typed(name, DataType::Double).d; }
std::vector<int> Datarefs::ints(std::string_view name) { return typed(name, DataType::IntArray).vi; }
std::vector<float> Datarefs::floats(std::string_view name) { return typed(name, DataType::FloatArray).vf; }

std::string Datarefs::text(std::string_view name) {
    const auto& b = typed(name, DataType::Bytes).bytes;
    // Ends at the first zero or, for a text that fills the array, at its end.
    auto end = std::find(b.begin(), b.end(), std::uint8_t{0});
    return std::string(b.begin(), end);
}

// Includes unregistered datarefs. The pointers refer to the live records, so values read through
// them later are the current ones.
std::vector<const Dataref*> Datarefs::all() const {
    std::vector<const Dataref*> out;
    for (const auto& [name, r] : refs_) out.push_back(r);
    return out;
}

// Fills the registry for one simulator version. The versions differ in the version number, the
// engine count, the livery path and the wake datarefs. Running it again puts these datarefs back
// to their defaults, since define() resets what exists.
void define_default_datarefs(Datarefs& refs, XPlaneVersion version) {
    const bool xp12 = version == XPlaneVersion::xp12;
    const int engines = xp12 ? 16 : 8;
    constexpr bool ro = false;  // read-only for plug-ins, as in the simulator

    // The first value is written straight into the record; the read-only flag concerns just the
    // XPLMSet functions.
    refs.define("sim/version/xplane_internal_version", DataType::Int, 1, ro).i = xp12 ? 121100 : 115500;
    refs.define("sim/time/is_in_replay", DataType::Int, 1, ro);

    // Own aircraft.
    refs.define("sim/flightmodel/position/latitude", DataType::Double, 1, ro);
    refs.define("sim/flightmodel/position/longitude", DataType::Double, 1, ro);
    refs.define("sim/flightmodel/position/elevation", DataType::Double, 1, ro);
    refs.define("sim/flightmodel/position/y_agl", DataType::Float, 1, ro);
    refs.define("sim/flightmodel/position/local_x", DataType::Double);
    refs.define("sim/flightmodel/position/local_y", DataType::Double);
    refs.define("sim/flightmodel/position/local_z", DataType::Double);
    refs.define("sim/flightmodel/position/true_theta", DataType::Float);
    refs.define("sim/flightmodel/position/true_phi", DataType::Float);
    refs.define("sim/flightmodel/position/true_psi", DataType::Float);
    // The aircraft starts on the ground, in line with the extended gear below.
    refs.define("sim/flightmodel/failures/onground_any", DataType::Int, 1, ro).i = 1;
    refs.define("sim/flightmodel/position/groundspeed", DataType::Float, 1, ro);
    refs.define("sim/flightmodel/position/indicated_airspeed", DataType::Float);
    refs.define("sim/flightmodel/position/vh_ind_fpm", DataType::Float);
    refs.define("sim/flightmodel/forces/g_nrml", DataType::Float, 1, ro).f = 1.0f;
    // The second assign replaces the zeros from define() and has to repeat the length, because it
    // sets the size of the array too.
    refs.define("sim/flightmodel2/gear/deploy_ratio", DataType::FloatArray, 10, ro).vf.assign(10, 1.0f);
    refs.define("sim/flightmodel2/controls/flap1_deploy_ratio", DataType::Float, 1, ro);
    refs.define("sim/flightmodel2/controls/flap2_deploy_ratio", DataType::Float, 1, ro);
    refs.define("sim/flightmodel2/controls/speedbrake_ratio", DataType::Float, 1, ro);
    refs.define("sim/flightmodel2/controls/slat1_deploy_ratio", DataType::Float, 1, ro);
    refs.define("sim/flightmodel2/controls/wingsweep_ratio", DataType::Float, 1, ro);
    refs.define("sim/flightmodel/engine/ENGN_thro", DataType::FloatArray, engines);
    for (const char* light : {"beacon_lights_on", "landing_lights_on", "nav_lights_on", "strobe_lights_on",
                              "taxi_light_on"})
        refs.define(std::string("sim/cockpit/electrical/") + light, DataType::Int);

    // Own aircraft identity (a Cessna 172 by default).
    auto& semilen = refs.define("sim/aircraft/parts/acf_semilen_JND", DataType::FloatArray, 56);
    // Of the 56 parts only the first two get a length; the others stay 0.
    semilen.vf[0] = 5.5f;
    semilen.vf[1] = 5.5f;
    refs.define("sim/aircraft/view/acf_size_x", DataType::Float).f = 11.0f;
    refs.define("sim/aircraft/view/acf_ICAO", DataType::Bytes, 40);
    // The dataref must be defined first, as set_text() throws on an unknown name.
    refs.set_text("sim/aircraft/view/acf_ICAO", "C172");
    refs.define("sim/aircraft/view/acf_descrip", DataType::Bytes, 260);
    refs.set_text("sim/aircraft/view/acf_descrip", "Cessna 172 SP Skyhawk - 180HP - G1000");
    refs.define("sim/aircraft/view/acf_tailnum", DataType::Bytes, 40);
    refs.set_text("sim/aircraft/view/acf_tailnum", "N172SP");
    // For X-Plane 12 this starts as a single zero byte, an empty text, and set_text() gives it its
    // later size. For X-Plane 11 it is a fixed block of 1024 bytes.
    auto& livery = refs.define("sim/aircraft/view/acf_livery_path", DataType::Bytes, xp12 ? 1 : 1024);
    // Set after define(), which would have cleared it.
    livery.variable_size = xp12;
    refs.define("sim/aircraft/engine/acf_num_engines", DataType::Int).i = 1;
    refs.define("sim/cockpit2/radios/actuators/flight_id", DataType::Bytes, 8);
    refs.set_text("sim/cockpit2/radios/actuators/flight_id", "N172SP");

    // Multiplayer aircraft 1..19.
    for (int n = 1; n <= 19; ++n) {
        const std::string p = "sim/multiplayer/position/plane" + std::to_string(n) + "_";
        for (const char* s : {"x", "y", "z"}) refs.define(p + s, DataType::Double);
        for (const char* s : {"the", "phi", "psi", "flap_ratio", "flap_ratio2", "spoiler_ratio", "speedbrake_ratio",
                              "wing_sweep"})
            refs.define(p + s, DataType::Float);
        // Only plane 1 spells its slats "slat"; the others are "sla1".
        refs.define(p + (n == 1 ? "slat_ratio" : "sla1_ratio"), DataType::Float);
        refs.define(p + "gear_deploy", DataType::FloatArray, 10);
        refs.define(p + "throttle", DataType::FloatArray, engines);
        for (const char* light : {"beacon_lights_on", "landing_lights_on", "nav_lights_on", "strobe_lights_on",
                                  "taxi_light_on"})
            refs.define(p + light, DataType::Int);
    }
    refs.define("sim/operation/override/override_planepath", DataType::IntArray, 20);

    // TCAS (X-Plane 11.50 and later): index 0 of every target array is the user's aircraft.
    refs.define("sim/operation/override/override_TCAS", DataType::Int).guard = WriteGuard::planes_holder;
    for (const char* r : {"relative_bearing_degs", "relative_distance_mtrs", "relative_altitude_mtrs"})
        refs.define(std::string("sim/cockpit2/tcas/indicators/") + r, DataType::FloatArray, tcas_slots).guard =
            WriteGuard::planes_holder;
    refs.define("sim/cockpit2/tcas/indicators/tcas_alert", DataType::Int);
    refs.define("sim/cockpit2/tcas/indicators/tcas_num_acf", DataType::Int, 1, ro);
    // Defines a per-target array. The tcas_targets mark makes in_bounds() protect index 0 and
    // makes write_array() refuse a bad write whole instead of clipping it. Read-only arrays need
    // no guard, because writable() turns them down before it looks at one.
    const auto target = [&](const std::string& name, DataType type, int size, bool writable = true) {
        Dataref& r = refs.define("sim/cockpit2/tcas/targets/" + name, type, size, writable);
        r.tcas_targets = true;
        if (writable) r.guard = WriteGuard::tcas_override;
    };
    for (const char* r : {"modeS_id", "modeC_code", "ssr_mode"}) target(r, DataType::IntArray, tcas_slots);
    // One byte array holds the texts of all slots back to back: slot n starts at byte n *
    // tcas_id_bytes.
    for (const char* r : {"flight_id", "icao_type"}) target(r, DataType::Bytes, tcas_slots * tcas_id_bytes);
    for (const char* r : {"x", "y", "z", "vx", "vy", "vz", "vertical_speed", "psi", "the", "phi", "gear_deploy",
                          "flap_ratio", "flap_ratio2", "speedbrake_ratio", "slat_ratio", "wing_sweep", "throttle",
                          "yolk_pitch", "yolk_roll", "yolk_yaw"})
        target(std::string("position/") + r, DataType::FloatArray, tcas_slots);
    for (const char* r : {"weight_on_wheels", "lights"}) target(std::string("position/") + r, DataType::IntArray, tcas_slots);
    for (const char* r : {"lat", "lon", "ele", "hpath", "vpath", "V_msc"})
        target(std::string("position/") + r, DataType::FloatArray, tcas_slots, ro);
    // Wake (X-Plane 12): what the simulator casts a target's wake turbulence from.
    if (xp12) {
        // Defined for X-Plane 12 alone; tcas_targets() tells the versions apart by whether
        // wing_span_m can be found.
        for (const char* r : {"wing_span_m", "wing_area_m2", "mass_kg", "aoa", "lift_N"})
            target(std::string("wake/") + r, DataType::FloatArray, tcas_slots);
        target("wake/wake_cat", DataType::IntArray, tcas_slots);
    }
    // Starts at 1, as slot 0 is the user's aircraft. These are separate read-only scalars, so they
    // go through define() and carry no tcas_targets mark.
    for (int n = 1; n < tcas_slots; ++n) {
        for (const char* r : {"lat", "lon", "ele"}) {
            refs.define("sim/cockpit2/tcas/targets/position/double/plane" + std::to_string(n) + "_" + r,
                        DataType::Double, 1, ro);
        }
    }

    // Weapons.
    refs.define("sim/weapons/weapon_count", DataType::Int);
    for (const char* w : {"action_mode", "type"}) refs.define(std::string("sim/weapons/") + w, DataType::IntArray, 25);
    for (const char* w : {"x", "y", "z", "vx", "vy", "vz"})
        refs.define(std::string("sim/weapons/") + w, DataType::FloatArray, 25);

    // Failures: 0 working, 6 failed.
    std::vector<std::string> failures = {"rel_wing1L",   "rel_wing1R",   "rel_wing2L",    "rel_wing2R",
                                         "rel_hydleak",  "rel_hydleak2", "rel_fc_ail_L",  "rel_fc_ail_R",
                                         "rel_fc_elv_U", "rel_fc_elv_D", "rel_fc_rud_L",  "rel_fc_rud_R",
                                         "rel_L_flp_off", "rel_R_flp_off", "rel_smoke_cpit"};
    // Adds a fire and a failure name for engines 0 to 7, in either version.
    for (int e = 0; e < 8; ++e) {
        failures.push_back("rel_engfir" + std::to_string(e));
        failures.push_back("rel_engfai" + std::to_string(e));
    }
    for (const auto& f : failures) refs.define("sim/operation/failures/" + f, DataType::Int);

    // A third-party aircraft's dataref: defined, but absent until a test loads "that aircraft".
    refs.define("laminar/B738/fms/dest_icao", DataType::Bytes, 8).registered = false;
}

}  // namespace simhost

// ---------------------------------------------------------------------------------------------
// TCAS targets

namespace simhost {

bool World::tcas_overridden() {
    // Uses the plug-in's lookup, so an unregistered override counts as switched off.
    const Dataref* r = datarefs.find("sim/operation/override/override_TCAS");
    return r != nullptr && r->i != 0;
}

// Builds the list of targets the simulator would show at this moment. It reads the arrays the
// plug-in wrote and keeps no state between calls, so a target disappears once its writes stop.
std::vector<TcasTarget> World::tcas_targets() {
    std::vector<TcasTarget> out;
    // Without the override the arrays do not count, whatever they still hold.
    if (!tcas_overridden()) return out;
    const auto array = [&](const char* name) -> Dataref& {
        // at() throws if an array is not defined, so define_default_datarefs() must have run
        // before the override is switched on.
        return datarefs.at(std::string("sim/cockpit2/tcas/targets/") + name);
    };
    // The write stamps of position/x stand for the whole target: refreshing the other arrays alone
    // does not keep it listed.
    const Dataref& x = array("position/x");
    const auto text = [&](const char* name, int index) {
        const auto& b = array(name).bytes;
        const auto start = b.begin() + index * tcas_id_bytes;
        // The search stops at the end of the slot, so an id that fills its slot without a zero
        // does not run on into the next one.
        return std::string(start, std::find(start, start + tcas_id_bytes, std::uint8_t{0}));
    };
    const auto f = [&](const char* name, int index) { return array(name).vf[static_cast<std::size_t>(index)]; };
    const auto i = [&](const char* name, int index) { return array(name).vi[static_cast<std::size_t>(index)]; };
    for (int n = 1; n < tcas_slots; ++n) {
        const auto k = static_cast<std::size_t>(n);
        // A target needs a non-zero modeS_id and a recent write to its x. written_frame is empty
        // until the first plug-in write, so its size is checked before it is indexed, and 0 in it
        // means not written. An x written in frame 100 counts up to frame 100 +
        // tcas_forget_after_frames - 1 and is gone in the next.
        if (i("modeS_id", n) == 0 || k >= x.written_frame.size() || x.written_frame[k] == 0 ||
            frame_counter - x.written_frame[k] >= tcas_forget_after_frames)
            continue;
        TcasTarget t;
        t.index = n;
        t.mode_s = i("modeS_id", n);
        t.flight_id = text("flight_id", n);
        t.icao_type = text("icao_type", n);
        t.ssr_mode = i("ssr_mode", n);
        t.at = Local{f("position/x", n), f("position/y", n), f("position/z", n)};
        t.vx = f("position/vx", n);
        t.vy = f("position/vy", n);
        t.vz = f("position/vz", n);
        t.vertical_speed = f("position/vertical_speed", n);
        t.psi = f("position/psi", n);
        t.the = f("position/the", n);
        t.phi = f("position/phi", n);
        t.on_ground = i("position/weight_on_wheels", n) != 0;
        t.lights = i("position/lights", n);
        // Looked up first because f() and i() go through at(), which would throw for X-Plane 11,
        // where no wake array is defined.
        if (datarefs.find("sim/cockpit2/tcas/targets/wake/wing_span_m") != nullptr) {
            t.wake = TcasWake{f("wake/wing_span_m", n), f("wake/wing_area_m2", n), i("wake/wake_cat", n),
                              f("wake/mass_kg", n), f("wake/aoa", n), f("wake/lift_N", n)};
        }
        out.push_back(std::move(t));
    }
    return out;
}

}  // namespace simhost

// ---------------------------------------------------------------------------------------------
// Host functions

using simhost::Dataref;
using simhost::DataType;
using simhost::world;

namespace {

// The dataref behind a handle, or null (recorded) for a null or unknown handle.
Dataref* deref(void* handle, const char* function) {
    auto& w = world();
    // Recorded before the checks, so calls with a bad handle are counted as well.
    w.note_call(function);
    if (handle == nullptr) {
        w.note_misuse(std::string(function) + ": null dataref");
        return nullptr;
    }
    // Must come before the cast below: a pointer that is not one of the registry's records may not
    // be read as a Dataref.
    if (!w.datarefs.is_handle(handle)) {
        w.note_misuse(std::string(function) + ": not a dataref handle");
        return nullptr;
    }
    return static_cast<Dataref*>(handle);
}

// Whether the guard of the dataref lets the plug-in write it now; a refused write is recorded.
bool guard_allows(Dataref* r, const char* function) {
    auto& w = world();
    switch (r->guard) {
        case simhost::WriteGuard::none:
            return true;
        case simhost::WriteGuard::planes_holder:
            // Asked at the moment of the write, so a plug-in that has given the planes back is
            // refused from then on.
            if (w.planes.holder == simhost::PlanesHolder::plugin) return true;
            w.note_misuse(std::string(function) + ": " + r->name + " written without holding the planes");
            return false;
        case simhost::WriteGuard::tcas_override:
            if (w.tcas_overridden()) return true;
            w.note_misuse(std::string(function) + ": " + r->name + " written without override_TCAS");
            return false;
    }
    // Reached for a guard value without a case above; such a write is refused.
    return false;
}

// Whether a plug-in may write this dataref with this type; a refused write is recorded.
bool writable(Dataref* r, DataType type, const char* function) {
    // These refusals are not noted here: deref() has already recorded a null or unknown handle,
    // and a wrong type or an unregistered dataref just leaves the value unchanged.
    if (r == nullptr || r->type != type || !r->registered) return false;
    // Comes before the guard, so a write to a read-only dataref is reported as that and not as a
    // missing override.
    if (!r->writable) {
        world().note_misuse(std::string(function) + ": " + r->name + " is read-only");
        return false;
    }
    if (!guard_allows(r, function)) return false;
    // Counts calls that passed these checks. For arrays that is before write_array() looks at the
    // bounds, so a clipped write counts too.
    ++r->plugin_writes;
    return true;
}

// Whether elements [offset, offset + count) lie inside the array (`unit` bytes an element for
// the TCAS rule), and leave the user's own TCAS entry alone; anything else is recorded.
bool in_bounds(Dataref* r, int size, int offset, int count, const char* function) {
    // Compares count with size - offset because offset + count could overflow an int. The earlier
    // tests keep that difference from going negative. With size 10, offset 8 and count 3, 3 > 2
    // fails; offset 10 with count 0 passes.
    if (offset < 0 || count < 0 || offset > size || count > size - offset) {
        // The last index is worked out in long long, since the refused numbers may be large enough
        // to overflow an int.
        world().note_misuse(std::string(function) + ": " + r->name + " elements " + std::to_string(offset) + " to " +
                            std::to_string(static_cast<long long>(offset) + count - 1) + " are outside its " +
                            std::to_string(size));
        return false;
    }
    // In a text array the user's slot is the first tcas_id_bytes bytes, in the others it is one
    // element.
    const int unit = r->type == DataType::Bytes ? simhost::tcas_id_bytes : 1;
    // Looking at the start is enough: a write that begins at or after unit cannot reach back into
    // slot 0. A count of 0 touches nothing and is let through.
    if (r->tcas_targets && count > 0 && offset < unit) {
        world().note_misuse(std::string(function) + ": " + r->name + " index 0 is the user's aircraft");
        return false;
    }
    return true;
}

// Copies up to max elements from offset and returns how many it copied.
template <class T>
int read_array(const std::vector<T>& v, T* out, int offset, int max) {
    const int size = static_cast<int>(v.size());
    // A null buffer asks for the size; offset and max are not looked at.
    if (out == nullptr) return size;
    if (offset < 0 || max <= 0 || offset >= size) return 0;
    // Clips to what is left: size 10, offset 8 and max 5 copy 2. The line above guarantees that
    // the result is at least 1.
    const int n = std::min(max, size - offset);
    std::copy_n(v.begin() + offset, n, out);
    return n;
}

// Writes what lies inside the array; a write that reaches outside it is recorded.
template <class T>
void write_array(Dataref* r, std::vector<T>& v, const T* values, int offset, int count, const char* function) {
    const int size = static_cast<int>(v.size());
    if (values == nullptr) return;
    const bool ok = in_bounds(r, size, offset, count, function);
    // Targets take a write whole or not at all. Other arrays go on and store the part that fits,
    // although the misuse has been recorded.
    if (!ok && r->tcas_targets) return;
    // Needed after the bounds check because a failed check does not stop ordinary arrays: a
    // negative offset or count must not reach the copy.
    if (offset < 0 || count <= 0 || offset >= size) return;
    // With size 10, offset 8 and count 5, two values are stored and the call is on record as
    // misuse.
    const int n = std::min(count, size - offset);
    std::copy_n(values, n, v.begin() + offset);
    // Has to come before the stamping, as the vector is empty until the first write. Growing it
    // keeps earlier stamps and gives new elements 0, which stands for not written.
    r->written_frame.resize(v.size());
    // Stamps just the elements written, so tcas_targets() can let one target expire while its
    // neighbours stay.
    std::fill_n(r->written_frame.begin() + offset, n, world().frame_counter);
}

}  // namespace

extern "C" {

void* XPLMFindDataRef(const char* name) {
    world().note_call("XPLMFindDataRef");
    if (name == nullptr) return nullptr;
    // The handle is the address of the record itself. An unknown or unregistered name gives null
    // without a misuse entry, because asking is allowed; using that null later is what deref()
    // records.
    return world().datarefs.find(name);
}

int XPLMGetDatai(void* ref) {
    Dataref* r = deref(ref, "XPLMGetDatai");
    // A wrong type or an unregistered dataref reads as 0, with no conversion from the type it
    // really has. The null test comes first because deref() may have returned null.
    return r && r->registered && r->type == DataType::Int ? r->i : 0;
}

void XPLMSetDatai(void* ref, int value) {
    Dataref* r = deref(ref, "XPLMSetDatai");
    // The type passed here must match the member assigned, since writable() compares it with the
    // type of the record.
    if (writable(r, DataType::Int, "XPLMSetDatai")) r->i = value;
}

float XPLMGetDataf(void* ref) {
    Dataref* r = deref(ref, "XPLMGetDataf");
    return r && r->registered && r->type == DataType::Float ? r->f : 0.0f;
}

void XPLMSetDataf(void* ref, float value) {
    Dataref* r = deref(ref, "XPLMSetDataf");
    if (writable(r, DataType::Float, "XPLMSetDataf")) r->f = value;
}

double XPLMGetDatad(void* ref) {
    Dataref* r = deref(ref, "XPLMGetDatad");
    return r && r->registered && r->type == DataType::Double ? r->d : 0.0;
}

void XPLMSetDatad(void* ref, double value) {
    Dataref* r = deref(ref, "XPLMSetDatad");
    if (writable(r, DataType::Double, "XPLMSetDatad")) r->d = value;
}

int XPLMGetDatavi(void* ref, int* out_values, int offset, int max) {
    Dataref* r = deref(ref, "XPLMGetDatavi");
    if (!r || !r->registered || r->type != DataType::IntArray) return 0;
    // With a null out_values this returns the length of the array, so a caller can size its buffer
    // first.
    return read_array(r->vi, out_values, offset, max);
}

void XPLMSetDatavi(void* ref, int* values, int offset, int count) {
    Dataref* r = deref(ref, "XPLMSetDatavi");
    // The permission check runs first, so a refused write reports its reason and no bounds error
    // on top of it.
    if (writable(r, DataType::IntArray, "XPLMSetDatavi")) write_array(r, r->vi, values, offset, count, "XPLMSetDatavi");
}

int XPLMGetDatavf(void* ref, float* out_values, int offset, int max) {
    Dataref* r = deref(ref, "XPLMGetDatavf");
    if (!r || !r->registered || r->type != DataType::FloatArray) return 0;
    return read_array(r->vf, out_values, offset, max);
}

int XPLMGetDatab(void* ref, void* out_bytes, int offset, int max_bytes) {
    Dataref* r = deref(ref, "XPLMGetDatab");
    if (!r || !r->registered || r->type != DataType::Bytes) return 0;
    // Offset and length count bytes: the flight_id of target 3 starts at offset 3 * tcas_id_bytes.
    return read_array(r->bytes, static_cast<std::uint8_t*>(out_bytes), offset, max_bytes);
}

void XPLMSetDatavf(void* ref, float* values, int offset, int count) {
    Dataref* r = deref(ref, "XPLMSetDatavf");
    if (writable(r, DataType::FloatArray, "XPLMSetDatavf")) write_array(r, r->vf, values, offset, count, "XPLMSetDatavf");
}

void XPLMSetDatab(void* ref, void* values, int offset, int count) {
    Dataref* r = deref(ref, "XPLMSetDatab");
    if (!writable(r, DataType::Bytes, "XPLMSetDatab")) return;
    // Bounds are in bytes too, so a write to the target texts that starts below tcas_id_bytes is
    // refused as the user's slot.
    write_array(r, r->bytes, static_cast<const std::uint8_t*>(values), offset, count, "XPLMSetDatab");
}

}  // extern "C"
