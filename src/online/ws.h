#pragma once

// The WebSocket client the relay speaks: opening handshake, frame writer and frame reader.
// Messages are single frames; no extensions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "online/stream.h"
#include "base/result.h"

namespace corvane::online {

namespace opcode {
inline constexpr std::uint8_t continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10;
}

inline constexpr std::size_t max_frame_payload = 1048576;
inline constexpr std::size_t max_handshake_answer = 16384;
inline constexpr std::string_view replaced_message = "{\"t\":\"err\",\"code\":\"replaced\"}";
inline constexpr std::string_view replaced_error = "another aircraft of your account is flying now";

// The payload of one binary message. The relay's consumer decodes it into a packet.
using IncomingPacket = std::vector<std::uint8_t>;

// What one pass over the receive buffer found. `error` ends the connection; the messages that
// came before the failing frame are still delivered.
struct FrameBatch {
    std::vector<IncomingPacket> packets;
    std::vector<std::string> texts;  // invalid UTF-8 replaced
    std::optional<std::string> error;
};

// Standard Base64 with "=" padding.
std::string base64_encode(const std::uint8_t* data, std::size_t len);

// Sends the opening request and reads the answer's head. On success, the bytes that followed
// the head (the start of the receive buffer).
Result<std::vector<std::uint8_t>> ws_handshake(Stream& stream, const std::string& host, const std::string& path,
                                               const std::string& relay_id, bool sim, const std::string& key);

// One masked, final frame with a fresh random key, written at once and flushed.
Status send_frame(Stream& stream, std::uint8_t op, const std::uint8_t* payload, std::size_t len);
inline Status send_frame(Stream& stream, std::uint8_t op, std::string_view payload) {
    return send_frame(stream, op, reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
}

// The bytes of one masked frame with the given key.
std::vector<std::uint8_t> build_frame(std::uint8_t op, const std::uint8_t* payload, std::size_t len,
                                      const std::uint8_t mask[4]);

// Takes every complete frame out of `buffer`; answers pings on `stream`.
FrameBatch read_frames(Stream& stream, std::vector<std::uint8_t>& buffer);

}  // namespace corvane::online
