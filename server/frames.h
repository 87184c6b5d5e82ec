#pragma once

// WebSocket framing on the server side: the handshake answer, frame headers and the reader of
// what clients send.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::relay {

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string websocket_accept(std::string_view client_key);
// Whether a Sec-WebSocket-Key is the Base64 form of 16 bytes.
bool valid_websocket_key(std::string_view client_key);

namespace opcode {
inline constexpr std::uint8_t continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10;
}
inline constexpr std::size_t max_frame_header = 10;
// Writes the header of an unmasked, final server frame; returns its length.
std::size_t frame_header(std::uint8_t op, std::size_t length, std::uint8_t* out);
// Payload of a close frame: the code, big-endian, then the reason.
std::string close_payload(std::uint16_t code, std::string_view reason);

// Turns the bytes a client sends into whole messages: unmasks, joins fragments, answers
// nothing itself. Refuses what RFC 6455 forbids a client and messages over the size limit.
class FrameReader {
public:
    struct Message {
        std::uint8_t op = 0;                    // text, binary, close, ping or pong
        std::span<const std::uint8_t> payload;  // valid until the next append() or next()
    };
    struct Error {
        std::uint16_t code = 0;  // close code to send: 1002 protocol error, 1009 too big
        std::string reason;
    };
    enum class Status { need_more, message, error };

    explicit FrameReader(std::size_t max_message) : max_message_(max_message) {}
    void append(std::span<const std::uint8_t> bytes);
    // The next whole message into `message`, or need_more, or an error (after which the
    // connection is to be closed with error().code).
    Status next(Message& message);
    const Error& error() const { return error_; }
    // Bytes held: unread input plus a message being joined.
    std::size_t buffered() const { return buf_.size() - pos_ + joined_.size(); }

private:
    std::size_t max_message_;
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0;
    std::vector<std::uint8_t> joined_;  // fragments of a message so far
    std::uint8_t joined_op_ = 0;        // its opcode; 0 when none is being joined
    bool clear_joined_ = false;         // the joined message was handed out last time
    Error error_;
};

}  // namespace corvane::relay
