#pragma once

// The pilots the simulator's TCAS, its map and the EFBs listening to it see: up to 63 targets
// supplied through the TCAS override while the multiplayer aircraft are ours. Only proven pilots
// that still send are targets (tcas_filter.h). Targets 1 to 19 are the drawn planes in their
// slots; the nearest of the others follow from 20 on.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/remote_pilot.h"
#include "plugin/slots.h"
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

// Handles of the TCAS datarefs; all null in a simulator without the override (before 11.50).
struct TcasRefs {
    xp::DataRef override_tcas, mode_s_id, ssr_mode, flight_id, icao_type;
    xp::DataRef x, y, z, vx, vy, vz, vertical_speed, psi, the, phi, weight_on_wheels, lights, gear_deploy,
        flap_ratio;

    static TcasRefs find();
    // The override and the arrays of id and position are there.
    bool usable() const { return override_tcas && mode_s_id && x && y && z; }
};

// One frame's values of every target, element k for target index k, written an array at a time.
struct TcasFrame {
    std::array<int, tcas_entries> mode_s{}, ssr{}, on_ground{}, lights{};
    std::array<float, tcas_entries> x{}, y{}, z{}, vx{}, vy{}, vz{}, vs{}, psi{}, the{}, phi{}, gear{}, flap{};
    std::array<std::uint8_t, tcas_entries * tcas_text_bytes> flight_id{}, icao_type{};
    std::array<std::uint32_t, tcas_entries> pilot{};  // who is at each index; 0 none
};

struct TcasTargets {
    TcasRefs refs;
    bool overriding = false;  // we set the override and have not given it back
    TcasFrame frame;          // this frame's targets
    std::array<std::uint32_t, tcas_entries> last_pilot{};  // who was at each index last frame
    // What a pilot shows as a target beside its motion: its mode S id, kept for as long as the
    // pilot is in the table; its flight id and ICAO type as the callsign and aircraft they come
    // from; and the local north where it was lately, which drifts little in half a second.
    struct Known {
        std::uint32_t mode_s = 0;
        std::string cs, acf;
        std::array<std::uint8_t, tcas_text_bytes> flight_id{}, icao_type{};
        float north_offset = 0;           // degrees from local -z to true north
        std::optional<double> north_at;   // s, plug-in time it was found
    };
    static constexpr double north_refresh = 0.5;  // s
    std::map<std::uint32_t, Known> known;              // by pilot id
    std::map<std::uint32_t, std::uint32_t> holder_of;  // mode S id -> pilot id: no two pilots share one
    std::vector<Ranked> others;  // kept from frame to frame: the undrawn targets in order
};

// The 24-bit mode S id a sender id starts from: never 0. A pilot whose id is taken by another
// pilot of the table gets the next free one.
std::uint32_t mode_s_from(std::uint32_t sender_id);

// A flight id from a callsign: its letters (upper case) and digits, at most 7.
std::string flight_id_from(std::string_view callsign);

// The ICAO type of the simulator's own default aircraft that `acf` names by its file name; empty
// for any other file.
std::string_view icao_type_of(std::string_view acf);

// Supplies this frame's targets while the planes are ours: the drawn planes as targets 1 to 19,
// where the slots step just put them, then the others the slots step ranked (within 100 nm or
// reached directly, nearest first), `delay` s behind their clocks as
// the planes are. Tells the slots how many targets there are, for the active aircraft count.
void tcas_step(TcasTargets& tcas, Slots& slots, const Pilots& pilots, double delay, double now);

// Turns the override off after clearing every target; to be called before the planes go back.
void release_tcas(TcasTargets& tcas, Slots& slots);

}  // namespace corvane
