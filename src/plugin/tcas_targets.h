#pragma once

// The pilots the simulator's TCAS, its map and the EFBs listening to it see: up to 63 targets
// supplied through the TCAS override while the multiplayer aircraft are ours. Only proven pilots
// that still send are targets (tcas_filter.h). Targets 1 to 19 are the drawn planes in their
// slots; the nearest of the others follow from 20 on.

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/remote_pilot.h"
#include "plugin/slots.h"
#include "plugin/wake.h"
#include "proto/relay_wire.h"
#include "xplm/host_types.h"

namespace corvane {

// Indices 1 to 63; 0 is the user's aircraft. The relay sends as many nearest pilots when asked.
inline constexpr int tcas_target_limit = static_cast<int>(relay_targets);
inline constexpr std::size_t tcas_entries = tcas_target_limit + 1;
inline constexpr std::size_t tcas_text_bytes = 8;            // a target's flight id or ICAO type, NUL included

// Transponder modes the simulator knows for a target; both take part in traffic and resolution
// advisories (X-Plane 12.4.1 and later).
inline constexpr int ssr_mode_c = 3;       // airborne, reporting altitude
inline constexpr int ssr_mode_ground = 5;  // on the ground (mode S)

// Handles of the TCAS datarefs; all null in a simulator without the override (before 11.50), the
// wake's null before X-Plane 12.
struct TcasRefs {
    xp::DataRef override_tcas, mode_s_id, ssr_mode, flight_id, icao_type;
    xp::DataRef x, y, z, vx, vy, vz, vertical_speed, psi, the, phi, weight_on_wheels, lights, gear_deploy,
        flap_ratio;
    xp::DataRef wing_span, wing_area, wake_cat, mass, aoa, lift;

    static TcasRefs find();
    // The override and the arrays of id and position are there.
    bool usable() const { return override_tcas && mode_s_id && x && y && z; }
    // The simulator casts the targets' wake from what we tell it.
    bool has_wake() const { return wing_span || wing_area || wake_cat || mass || aoa || lift; }
};

// Every target's values, element k for target index k (0, the user's aircraft, unused), as the
// simulator takes them an array at a time.
struct TcasFrame {
    std::array<int, tcas_entries> mode_s{}, ssr{}, on_ground{}, lights{}, wake_cat{};
    std::array<float, tcas_entries> x{}, y{}, z{}, vx{}, vy{}, vz{}, vs{}, psi{}, the{}, phi{}, gear{}, flap{};
    std::array<float, tcas_entries> wing_span{}, wing_area{}, mass{}, aoa{}, lift{};  // m, m², kg, degrees, N
    std::array<std::uint8_t, tcas_entries * tcas_text_bytes> flight_id{}, icao_type{};
};

struct TcasTargets {
    TcasRefs refs;
    bool overriding = false;  // we set the override and have not given it back
    TcasFrame frame;          // this frame's targets
    // What the simulator holds from us: only what differs from it is written again, and all of
    // it once the override is taken (the simulator may hold anything before).
    TcasFrame written;
    std::array<std::uint32_t, tcas_entries> pilot{};       // who is at each index; 0 none
    std::array<std::uint32_t, tcas_entries> last_pilot{};  // who was at each index last frame
    // What a pilot shows as a target beside its motion: its mode S id, kept for as long as the
    // pilot is in the table; its flight id and ICAO type as the callsign and aircraft they come
    // from; its wing and mass as its type and span; how it accelerates; and the local north where
    // it was lately, which drifts little in half a second.
    struct Known {
        std::uint32_t mode_s = 0;
        std::string cs, acf;
        float half_span = 0;  // m, as its Hello gave it
        std::optional<double> hello_at;  // s, plug-in time its Hello was last looked at
        bool hello_seen = false;         // its Hello had come then
        std::array<std::uint8_t, tcas_text_bytes> flight_id{}, icao_type{};
        WakeFigures wake;
        WakeEstimate motion;
        float north_offset = 0;           // degrees from local -z to true north
        std::optional<double> north_at;   // s, plug-in time it was found
        // The turn of its velocity into the local frame: cosine and sine of the north offset it
        // was worked out for, which moves by far less than a thousandth of a degree in a frame.
        float turned_for = std::numeric_limits<float>::quiet_NaN();  // degrees
        double turn_cos = 1, turn_sin = 0;
    };
    static constexpr double north_refresh = 0.5;  // s
    static constexpr double hello_refresh = 0.5;  // s
    std::map<std::uint32_t, Known> known;              // by pilot id
    std::map<std::uint32_t, std::uint32_t> holder_of;  // mode S id -> pilot id: no two pilots share one
    // The Known of last_pilot[k]: a target that stays at its index needs no look-up. A Known goes
    // only when its pilot has left the table, and so is not at any index any more.
    std::array<Known*, tcas_entries> known_at{};
    std::vector<Ranked> others;  // kept from frame to frame: this frame's candidates beyond the drawn planes
};

// The 24-bit mode S id a sender id starts from: never 0. A pilot whose id is taken by another
// pilot of the table gets the next free one.
std::uint32_t mode_s_from(std::uint32_t sender_id);

// A flight id from a callsign: its letters (upper case) and digits, at most 7.
std::string flight_id_from(std::string_view callsign);

// The ICAO type of the simulator's own default aircraft that `acf` names by its file name, or of
// a file named after a type we know the wing of ("a321.acf"); empty for any other file.
std::string_view icao_type_of(std::string_view acf);

// Supplies this frame's targets while the planes are ours, of the pilots that may be targets
// (`tcas_eligible`: proven and still sending): the drawn planes as targets 1 to 19,
// where the slots step just put them, then the best of the others the slots step ranked (within
// 100 nm or reached directly; proven pilots first, each nearest first), `delay` s behind their
// clocks as the planes are; in X-Plane 12 each with its wake. Tells the slots how many targets
// there are, for the active aircraft count.
void tcas_step(TcasTargets& tcas, Slots& slots, const Pilots& pilots, double delay, double now);

// Turns the override off after clearing every target's id, wake included; to be called before
// the planes go back.
void release_tcas(TcasTargets& tcas, Slots& slots);

}  // namespace corvane
