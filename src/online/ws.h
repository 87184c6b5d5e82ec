#pragma once

// The WebSocket client the relay speaks: the opening handshake, and frames written and read
// through the framing both ends share (proto/websocket.h). No extensions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "online/stream.h"
#include "base/result.h"
#include "proto/websocket.h"

namespace corvane::online {

namespace opcode = ws::opcode;

// The largest message taken from the relay, in bytes.
inline constexpr std::size_t max_frame_payload = 1048576;
inline constexpr std::size_t max_handshake_answer = 16384;
inline constexpr std::string_view replaced_error = "another aircraft of your account is flying now";

// The payload of one binary message. The relay's consumer decodes it into a packet.
using IncomingPacket = std::vector<std::uint8_t>;

// What one pass over the received bytes found. `error` ends the connection; the messages that
// came before the failing frame are still delivered.
struct FrameBatch {
    std::vector<IncomingPacket> packets;
    std::vector<std::string> texts;  // invalid UTF-8 replaced
    std::optional<Error> error;      // replaced when the relay says a newer connection took over
};

// The reader of what the relay sends.
inline ws::FrameReader relay_frame_reader() { return ws::FrameReader(ws::Sender::server, max_frame_payload); }

// Standard Base64 with "=" padding.
std::string base64_encode(const std::uint8_t* data, std::size_t len);

// Sends the opening request and reads the answer's head. On success, the bytes that followed
// the head (the start of the received frames). A refused pilot key fails as unauthorized.
Result<std::vector<std::uint8_t>> ws_handshake(Stream& stream, const std::string& host, const std::string& path,
                                               const std::string& relay_id, bool sim, const std::string& key);

// One masked, final frame with a fresh random key, written at once and flushed.
Status send_frame(Stream& stream, std::uint8_t op, const std::uint8_t* payload, std::size_t len);
inline Status send_frame(Stream& stream, std::uint8_t op, std::string_view payload) {
    return send_frame(stream, op, reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
}

// Takes every whole message out of the reader; answers pings on `stream`.
FrameBatch read_frames(Stream& stream, ws::FrameReader& reader);

}  // namespace corvane::online
