#pragma once

// Which of a Redis Cluster's hash slots a key (here: a channel name) belongs to: CRC16 (XMODEM)
// of the key modulo 16384, where a key holding "{...}" with something between the braces is
// hashed on that part alone (the first "{" and the first "}" after it), so that keys sharing it
// share a slot.

#include <cstdint>
#include <string_view>

namespace corvane::relay {

inline constexpr std::uint16_t redis_slot_count = 16384;

// CRC16 with polynomial 0x1021, initial value 0, no reflection (XMODEM).
std::uint16_t crc16_xmodem(std::string_view bytes);
// The key's hash slot, 0 to 16383.
std::uint16_t redis_key_slot(std::string_view key);

}  // namespace corvane::relay
