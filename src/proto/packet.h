#pragma once

// The binary packet that pilots exchange, the same bytes over UDP and through the relay.
// Little-endian throughout; f32/f64 are IEEE 754.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace corvane {

// One weapon in flight on the sender's side.
struct MissileEntry {
    double lat = 0;   // degrees
    double lon = 0;   // degrees
    double elev = 0;  // m
    float ve = 0;     // m/s towards east
    float vn = 0;     // m/s towards north
    float vu = 0;     // m/s upwards
    std::uint8_t slot = 0;
    std::uint8_t kind = 0;
    std::uint8_t mode = 0;

    bool operator==(const MissileEntry&) const = default;
};

// One sample of the sender's aircraft.
struct State {
    std::uint32_t id = 0;
    std::uint32_t seq = 0;
    double t = 0;      // sender's clock, s
    double lat = 0;    // degrees
    double lon = 0;    // degrees
    double elev = 0;   // m above sea level
    float agl = 0;     // m above terrain
    float pitch = 0;   // degrees
    float roll = 0;    // degrees
    float heading = 0; // degrees
    std::array<float, 10> gear{};  // deploy ratios 0..1
    float flap = 0;
    float flap2 = 0;
    float speedbrake = 0;
    float spoiler = 0;
    float slat = 0;
    float sweep = 0;
    std::array<float, 8> throttle{};  // -1..1
    bool on_ground = false;
    std::uint8_t lights = 0;  // bit 0 beacon, 1 landing, 2 nav, 3 strobe, 4 taxi
    std::vector<MissileEntry> missiles;
    // Sent only when both are set; older senders leave both out.
    std::optional<float> gs;  // ground speed, m/s
    std::optional<float> vs;  // vertical speed, ft/min

    bool operator==(const State&) const = default;
};

// Who the sender is.
struct Hello {
    std::string cs;   // callsign
    std::string acf;  // aircraft file relative to the simulator folder, "/" separators
    std::uint32_t id = 0;
    std::uint32_t build = 0;  // X-Plane build number
    float half_span = 0;      // m; 0 when unknown

    bool operator==(const Hello&) const = default;
};

// The sender stops being shown.
struct Bye {
    std::uint32_t id = 0;

    bool operator==(const Bye&) const = default;
};

// The sender scored a hit on another pilot.
struct Hit {
    std::uint32_t seq = 0;
    std::uint32_t shooter = 0;
    std::uint32_t target = 0;
    std::uint8_t cause = 0;  // 0 missile, 1 collision
    float dist = 0;          // m; 0 for a collision

    bool operator==(const Hit&) const = default;
};

// The header every packet and probe starts with: the magic, the wire version and the kind.
namespace packet_wire {
inline constexpr std::uint8_t magic[4] = {'X', 'P', 'C', 'V'};
inline constexpr std::uint8_t version = 1;
inline constexpr std::size_t header_size = 6;
}  // namespace packet_wire

namespace packet_limits {
inline constexpr std::size_t max_missiles = 32;         // entries written by encode
inline constexpr std::size_t max_string_bytes = 1000;   // bytes of each Hello string written by encode
inline constexpr std::size_t state_fixed_size = 88;     // header and fixed State fields
inline constexpr std::size_t missile_entry_size = 39;
inline constexpr std::size_t longest_packet = 2022;     // Hello with two strings of 1000 bytes
}  // namespace packet_limits

struct Packet {
    std::variant<State, Hello, Bye, Hit> body;

    // The whole packet, ready to send as one datagram or one binary message. Never fails:
    // missiles beyond 32 and string bytes beyond 1000 are left out.
    std::vector<std::uint8_t> encode() const;

    // The packet, or nothing when the bytes are not a valid packet. Bytes after the packet are
    // ignored; `used`, when given, receives how many bytes the packet took.
    static std::optional<Packet> decode(std::span<const std::uint8_t> bytes, std::size_t* used = nullptr);

    bool operator==(const Packet&) const = default;
};

}  // namespace corvane
