/*
 * Maps a key to its Redis Cluster slot with a bitwise CRC16.
 */
#include "cluster/redis_slot.h"

namespace corvane::relay {

std::uint16_t crc16_xmodem(std::string_view bytes) {
    std::uint16_t crc = 0;
    for (const char ch : bytes) {
        // The byte enters at the top, because the loop below tests and shifts out the highest bit
        // first.
        crc = static_cast<std::uint16_t>(crc ^ (static_cast<std::uint16_t>(static_cast<unsigned char>(ch)) << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
        }
    }
    return crc;
}

std::uint16_t redis_key_slot(std::string_view key) {
    const std::size_t open = key.find('{');
    if (open != std::string_view::npos) {
        // "{map}:nodes" is hashed as "map". Only the first pair counts, so "{}{a}" is hashed
        // whole, as is a key whose brace never closes.
        const std::size_t close = key.find('}', open + 1);
        // "{}" hashes the whole key.
        if (close != std::string_view::npos && close > open + 1) key = key.substr(open + 1, close - open - 1);
    }
    return crc16_xmodem(key) % redis_slot_count;
}

}  // namespace corvane::relay
