/*
 * Builds WebSocket frames and takes a received byte stream apart into messages. Received bytes go
 * in through FrameReader::append, and next() is then called until it asks for more; it unmasks
 * frames in place, joins fragments and hands out spans into the reader's own buffers. Frames from
 * a client are held to the RFC strictly, while some irregular frames from a server are skipped.
 * Once a frame is refused, the error stays and no further message comes out.
 */
#include "proto/websocket.h"

#include <algorithm>

#include "base/text.h"

namespace corvane::ws {
namespace {

bool valid_utf8(std::span<const std::uint8_t> bytes) {
    return corvane::valid_utf8({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

}  // namespace

bool valid_close_code(std::uint16_t code) {
    // 1004 to 1006 and 1015 are left out because the standard reserves them and they must not
    // appear in a close frame. 3000 to 4999 are for libraries and applications;
    // replaced_close_code, 4001, lies there.
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// Writes the header of a final, unfragmented frame and returns its size; `out` needs room for up
// to 14 bytes, 10 plus the mask. The shortest length form is used, big-endian: 300 is written as
// 126, 0x01, 0x2C.
std::size_t frame_header(std::uint8_t op, std::size_t length, const std::uint8_t* mask, std::uint8_t* out) {
    const std::uint8_t masked = mask != nullptr ? 0x80 : 0x00;
    out[0] = static_cast<std::uint8_t>(0x80 | op);
    std::size_t n = 2;
    if (length <= 125) {
        out[1] = static_cast<std::uint8_t>(masked | length);
    } else if (length <= 0xffff) {
        out[1] = masked | 126;
        out[2] = static_cast<std::uint8_t>(length >> 8);
        out[3] = static_cast<std::uint8_t>(length);
        n = 4;
    } else {
        out[1] = masked | 127;
        const auto wide = static_cast<std::uint64_t>(length);
        for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(wide >> (56 - 8 * i));
        n = 10;
    }
    if (mask != nullptr) {
        std::copy(mask, mask + 4, out + n);
        n += 4;
    }
    return n;
}

std::vector<std::uint8_t> build_frame(std::uint8_t op, std::span<const std::uint8_t> payload,
                                      const std::uint8_t* mask) {
    std::vector<std::uint8_t> frame(max_frame_header + payload.size());
    const std::size_t h = frame_header(op, payload.size(), mask, frame.data());
    frame.resize(h + payload.size());
    for (std::size_t i = 0; i < payload.size(); ++i)
        frame[h + i] = mask != nullptr ? static_cast<std::uint8_t>(payload[i] ^ mask[i % 4]) : payload[i];
    return frame;
}

// The code goes first, high byte first: 4001 becomes 0x0F 0xA1. The reason is cut so that both fit
// the payload limit of a control frame.
std::string close_payload(std::uint16_t code, std::string_view reason) {
    std::string out;
    out.push_back(static_cast<char>(code >> 8));
    out.push_back(static_cast<char>(code & 0xff));
    out.append(reason.substr(0, max_control_payload - 2));
    return out;
}

std::optional<std::uint16_t> close_code_of(std::span<const std::uint8_t> payload) {
    if (payload.size() < 2) return std::nullopt;
    return static_cast<std::uint16_t>(payload[0] << 8 | payload[1]);
}

// Drops the bytes already read and takes as many new ones as there is room for. The result may be
// less than was offered, and the caller has to offer the rest again after next() has used some up.
// Moving or growing the buffer invalidates the span of a message handed out before.
std::size_t FrameReader::append(std::span<const std::uint8_t> bytes) {
    if (pos_ > 0) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ = 0;
    }
    const std::size_t n = std::min(bytes.size(), room());
    buf_.insert(buf_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

// next() recognises the failed state by a non-empty reason, so an empty one passed here would let
// reading go on.
FrameReader::Status FrameReader::refuse(std::uint16_t code, std::string reason) {
    error_ = Error{code, std::move(reason)};
    return Status::error;
}

// Gives nothing when the message may pass. A close frame without payload is allowed; one with a
// single byte is refused, as it holds no complete code.
std::optional<FrameReader::Status> FrameReader::check_client_message(std::uint8_t op,
                                                                      std::span<const std::uint8_t> data) {
    if (op == opcode::close && !data.empty()) {
        // RFC 6455 5.5.1 and 7.4: a code of two bytes that a peer may send, then UTF-8.
        const auto code = close_code_of(data);
        if (!code || !valid_close_code(*code)) return refuse(close_code::protocol_error, "bad close code");
        if (!valid_utf8(data.subspan(2))) return refuse(close_code::invalid_data, "close reason is not UTF-8");
    }
    // RFC 6455 8.1: a text message is UTF-8 as a whole; a fragment may end inside a character.
    if (op == opcode::text && !valid_utf8(data)) return refuse(close_code::invalid_data, "text is not UTF-8");
    return std::nullopt;
}

// Returns the next whole message, with control frames handed out as they come. An unfinished text
// frame "Hel", a ping and a final continuation "lo" give the ping first, then "Hello" as text. A
// span of an unfragmented message lies in buf_ and lasts until append(); a joined one lasts until
// the next call here.
FrameReader::Status FrameReader::next(Message& message) {
    if (!error_.reason.empty()) return Status::error;
    // This must come before the size check below, which would otherwise count the finished message
    // against the limit of the next one.
    if (clear_joined_) {
        joined_.clear();
        clear_joined_ = false;
    }
    const bool strict = sender_ == Sender::client;
    for (;;) {
        const std::size_t avail = buf_.size() - pos_;
        if (avail < 2) return Status::need_more;
        std::uint8_t* p = buf_.data() + pos_;
        const bool fin = (p[0] & 0x80) != 0;
        const bool reserved = (p[0] & 0x70) != 0;
        const std::uint8_t op = p[0] & 0x0f;
        const bool masked = (p[1] & 0x80) != 0;
        const bool control = (op & 0x08) != 0;
        // RFC 6455 5.2: opcodes 3-7 and 0xB-0xF are reserved.
        const bool known = control ? op <= opcode::pong : op <= opcode::binary;
        // RFC 6455 5.2: no extension is agreed, so the reserved bits are 0; unknown opcodes fail.
        if (strict && reserved) return refuse(close_code::protocol_error, "reserved bits set");
        // RFC 6455 5.1: a client masks every frame.
        if (strict && !masked) return refuse(close_code::protocol_error, "client frames must be masked");
        if (strict && !known) return refuse(close_code::protocol_error, "unknown opcode");

        std::uint64_t length = p[1] & 0x7f;
        std::size_t header = 2;
        if (length == 126) {
            if (avail < 4) return Status::need_more;
            length = (std::uint64_t{p[2]} << 8) | p[3];
            header = 4;
        } else if (length == 127) {
            if (avail < 10) return Status::need_more;
            length = 0;
            for (int i = 0; i < 8; ++i) length = (length << 8) | p[2 + i];
            header = 10;
        }
        // RFC 6455 5.5: control frames are final and carry at most 125 bytes.
        if (control && (!fin || length > max_control_payload)) {
            return refuse(close_code::protocol_error, "bad control frame");
        }
        const std::size_t key_at = header;
        if (masked) header += 4;
        if (avail < header) return Status::need_more;
        // Compared against what is left of the limit, so no announced length can wrap the sum.
        // A control frame may come between fragments and is not part of the message.
        if (!control && length > max_message_ - joined_.size()) return refuse(close_code::too_big, "message too big");
        const auto n = static_cast<std::size_t>(length);
        // Until the frame is complete pos_ stays put and a later call parses the header again.
        // Unmasking waits for this point so that it runs once per frame; a second XOR would bring
        // the masked bytes back.
        if (avail - header < n) return Status::need_more;

        std::uint8_t* payload = p + header;
        if (masked) {
            const std::uint8_t* key = p + key_at;
            for (std::size_t i = 0; i < n; ++i) payload[i] ^= key[i & 3];
        }
        pos_ += header + n;
        const std::span<const std::uint8_t> data(payload, n);
        if (reserved || !known) continue;  // only a server's frame gets here: skipped
        if (control) {
            if (strict) {
                if (auto refused = check_client_message(op, data)) return *refused;
            }
            message = Message{op, data};
            return Status::message;
        }
        // RFC 6455 5.4: a fragmented message is its first frame and continuations up to a final one.
        if (op == opcode::continuation) {
            // 0 means that no fragmented message is open; it is the continuation opcode itself, so
            // no message can start with it.
            if (joined_op_ == 0) {
                if (strict) return refuse(close_code::protocol_error, "continuation without a message");
                continue;
            }
            joined_.insert(joined_.end(), data.begin(), data.end());
            if (!fin) continue;
            if (strict) {
                if (auto refused = check_client_message(joined_op_, joined_)) return *refused;
            }
            message = Message{joined_op_, joined_};
            joined_op_ = 0;
            clear_joined_ = true;  // at the next call, so that the span stays valid till then
            return Status::message;
        }
        // Refused from a server as well: there is one joined_ buffer, and starting over would lose
        // the open message.
        if (joined_op_ != 0) return refuse(close_code::protocol_error, "new message inside a fragmented one");
        if (fin) {
            if (strict) {
                if (auto refused = check_client_message(op, data)) return *refused;
            }
            message = Message{op, data};
            return Status::message;
        }
        // The first fragment sets the opcode for the whole message, since continuations do not
        // repeat it.
        joined_.assign(data.begin(), data.end());
        joined_op_ = op;
    }
}

}  // namespace corvane::ws
