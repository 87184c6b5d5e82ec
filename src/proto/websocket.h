#pragma once

// WebSocket framing (RFC 6455) as both ends of the relay connection speak it: the frame writer
// and a reader that turns received bytes into whole messages. A client masks every frame it
// sends and a server masks none (RFC 6455 5.3); a reader is told whose frames it reads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::ws {

// RFC 6455 5.2
namespace opcode {
inline constexpr std::uint8_t continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10;
}

// RFC 6455 7.4.1.
namespace close_code {
inline constexpr std::uint16_t normal = 1000, going_away = 1001, protocol_error = 1002, invalid_data = 1007, policy = 1008,
                               too_big = 1009;
}
// Whether a peer may send the code in a close frame (RFC 6455 7.4.1 and 7.4.2; 1012 to 1014 as
// registered since; 1005, 1006 and 1015 are never sent).
bool valid_close_code(std::uint16_t code);

// Two bytes, an extended length of up to eight and a masking key of four (RFC 6455 5.2).
inline constexpr std::size_t max_frame_header = 14;
// A server's frames carry no masking key.
inline constexpr std::size_t max_server_frame_header = 10;
// Control frames carry at most 125 bytes (RFC 6455 5.5).
inline constexpr std::size_t max_control_payload = 125;

// Writes the header of a final frame into `out` (room for max_frame_header bytes) and returns its
// length. With a `mask`, the frame is marked masked and the four key bytes end the header.
std::size_t frame_header(std::uint8_t op, std::size_t length, const std::uint8_t* mask, std::uint8_t* out);

// One whole final frame; masked with the four bytes of `mask` unless it is null.
std::vector<std::uint8_t> build_frame(std::uint8_t op, std::span<const std::uint8_t> payload,
                                      const std::uint8_t* mask);

// The payload of a close frame: the code, big-endian, then as much of the reason as fits in a
// control frame (RFC 6455 5.5.1).
std::string close_payload(std::uint16_t code, std::string_view reason);
// The code at the start of a close frame's payload; nothing when the payload has none.
std::optional<std::uint16_t> close_code_of(std::span<const std::uint8_t> payload);

// Whose frames a reader reads.
enum class Sender { client, server };

// Turns received bytes into whole messages: unmasks, joins fragments (RFC 6455 5.4), leaves the
// answers (pong, close) to its owner. It never holds more than the message limit, one frame
// header and one control frame (which may come between the fragments of a message): append()
// takes no more than room(), and a frame that would take a message past the limit is refused as
// soon as its header is in, whatever length it announces.
//
// Frames from a client must follow RFC 6455 to the letter; every breach is an error with the
// close code to send, including text that is not UTF-8 and close frames with a code a peer may
// not send. Frames from a server are read leniently, as the relay never sends such frames:
// masked frames are unmasked, frames with reserved bits, unknown opcodes or a continuation of
// nothing are skipped, and texts are left to the owner to check. Control frames over 125 bytes
// or in fragments are refused from either side.
class FrameReader {
public:
    struct Message {
        std::uint8_t op = 0;                    // text, binary, close, ping or pong
        std::span<const std::uint8_t> payload;  // valid until the next append() or next()
    };
    struct Error {
        std::uint16_t code = 0;  // close code to send: protocol_error, invalid_data or too_big
        std::string reason;
    };
    enum class Status { need_more, message, error };

    FrameReader(Sender sender, std::size_t max_message) : sender_(sender), max_message_(max_message) {}

    // Takes the first room() bytes at most; returns how many it took.
    std::size_t append(std::span<const std::uint8_t> bytes);
    // How many more bytes append() takes now. Never 0 while next() says need_more.
    std::size_t room() const { return max_message_ + max_frame_header + max_control_payload - buffered(); }
    // The next whole message into `message`, or need_more, or an error (after which the
    // connection is to be closed with error().code).
    Status next(Message& message);
    const Error& error() const { return error_; }
    // Bytes held: unread input plus a message being joined.
    std::size_t buffered() const { return buf_.size() - pos_ + joined_.size(); }

private:
    Status refuse(std::uint16_t code, std::string reason);
    // RFC 6455 5.5.1, 7.4 and 8.1: what a client's whole message must hold; an error or nothing.
    std::optional<Status> check_client_message(std::uint8_t op, std::span<const std::uint8_t> data);

    Sender sender_;
    std::size_t max_message_;
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0;
    std::vector<std::uint8_t> joined_;  // fragments of a message so far
    std::uint8_t joined_op_ = 0;        // its opcode; 0 when none is being joined
    bool clear_joined_ = false;         // the joined message was handed out last time
    Error error_;
};

}  // namespace corvane::ws
