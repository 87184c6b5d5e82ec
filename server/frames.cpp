/*
 * Does the byte work of the server side of WebSocket: the handshake's accept value, headers and
 * close payloads for outgoing frames, and the reader for incoming ones. Received bytes go in
 * through append(), and next() is then called until it no longer returns a message. Between calls
 * FrameReader keeps unread bytes in buf_ from pos_ on, and a fragmented message in joined_ with
 * its opcode in joined_op_. A message's data is a view into one of these buffers, so it must be
 * used before the next call of append() or next().
 */
#include "frames.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

namespace corvane::relay {

namespace {

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::span<const std::uint8_t> s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t c = s[i];
        std::size_t n = 0;
        // Only the second byte has a narrower range, after four lead bytes. ED A0 80 would be the
        // surrogate U+D800, and the bound 9F after ED rejects it.
        std::uint8_t lo = 0x80, hi = 0xbf;  // range of the second byte
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xc2 && c <= 0xdf) {
            n = 1;
        } else if (c >= 0xe0 && c <= 0xef) {
            n = 2;
            if (c == 0xe0) lo = 0xa0;
            if (c == 0xed) hi = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            n = 3;
            if (c == 0xf0) lo = 0x90;
            if (c == 0xf4) hi = 0x8f;
        } else {
            return false;
        }
        // n counts the bytes after the lead. A text ending in E2 82 has 2 bytes left and n = 2, so
        // it is refused before s[i + 2] is read.
        if (s.size() - i <= n || s[i + 1] < lo || s[i + 1] > hi) return false;
        for (std::size_t k = 2; k <= n; ++k) {
            if (s[i + k] < 0x80 || s[i + k] > 0xbf) return false;
        }
        i += n + 1;
    }
    return true;
}

// The close codes a peer may send (RFC 6455 7.4.1 and 7.4.2; 1012 to 1014 as registered since).
bool valid_close_code(std::uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

}  // namespace

std::string websocket_accept(std::string_view client_key) {
    static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    // The key is hashed as the text the client sent, not decoded from base64 first.
    const std::string text = std::string(client_key) + std::string(guid);
    unsigned char digest[20];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr) != 1 || len != sizeof digest) {
        throw std::runtime_error("SHA-1 unavailable");
    }
    // 20 bytes encode to 28 characters, and EVP_EncodeBlock() adds a terminating zero that n does
    // not count.
    unsigned char out[32] = {};
    const int n = EVP_EncodeBlock(out, digest, static_cast<int>(sizeof digest));
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

bool valid_websocket_key(std::string_view key) {
    auto b64 = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    };
    // 16 bytes in base64 are 22 characters and two of padding.
    return key.size() == 24 && key.substr(22) == "==" && std::all_of(key.begin(), key.begin() + 22, b64);
}

// Writes the header of a whole, unmasked frame and returns its size; `out` needs room for 10
// bytes. A length of 300 gives 126, 0x01, 0x2c after the first byte.
std::size_t frame_header(std::uint8_t op, std::size_t length, std::uint8_t* out) {
    out[0] = static_cast<std::uint8_t>(0x80 | op);
    if (length < 126) {
        out[1] = static_cast<std::uint8_t>(length);
        return 2;
    }
    if (length <= 0xffff) {
        out[1] = 126;
        out[2] = static_cast<std::uint8_t>(length >> 8);
        out[3] = static_cast<std::uint8_t>(length);
        return 4;
    }
    out[1] = 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(length) >> (56 - 8 * i));
    return 10;
}

std::string close_payload(std::uint16_t code, std::string_view reason) {
    std::string out;
    out.push_back(static_cast<char>(code >> 8));
    out.push_back(static_cast<char>(code & 0xff));
    // A control frame carries at most 125 bytes, and the code takes two of them.
    out.append(reason.substr(0, 123));
    return out;
}

void FrameReader::append(std::span<const std::uint8_t> bytes) {
    // Drops the frames already read. This moves the bytes that messages from next() may point at.
    if (pos_ > 0) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ = 0;
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

FrameReader::Status FrameReader::next(Message& message) {
    auto refuse = [this](std::uint16_t code, std::string reason) {
        error_ = Error{code, std::move(reason)};
        return Status::error;
    };
    // An error is final: later calls return it again without reading on. The test relies on each
    // refusal having a reason that is not empty.
    if (!error_.reason.empty()) return Status::error;
    if (clear_joined_) {
        joined_.clear();
        clear_joined_ = false;
    }
    for (;;) {
        const std::size_t avail = buf_.size() - pos_;
        // Here and below, need_more leaves pos_ alone, so the next call reads the same header
        // again from its first byte.
        if (avail < 2) return Status::need_more;
        std::uint8_t* p = buf_.data() + pos_;
        const bool fin = (p[0] & 0x80) != 0;
        const std::uint8_t op = p[0] & 0x0f;
        if ((p[0] & 0x70) != 0) return refuse(1002, "reserved bits set");
        if ((p[1] & 0x80) == 0) return refuse(1002, "client frames must be masked");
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
        const bool control = (op & 0x08) != 0;
        // RFC 6455 5.2: opcodes 3-7 and 0xB-0xF are reserved.
        if (op != opcode::continuation && op != opcode::text && op != opcode::binary && op != opcode::close &&
            op != opcode::ping && op != opcode::pong) {
            return refuse(1002, "unknown opcode");
        }
        // A control frame must be whole and short, so it never enters joined_ and may arrive
        // between the fragments of a message.
        if (control && (!fin || length > 125)) return refuse(1002, "bad control frame");  // RFC 6455 5.5
        // Against what is left of the limit, so that no announced length can wrap the sum.
        if (!control && length > max_message_ - joined_.size()) return refuse(1009, "message too big");
        header += 4;  // the masking key
        // The header is tested first, as the unsigned difference would wrap if fewer bytes were
        // there.
        if (avail < header || avail - header < length) return Status::need_more;
        const std::uint8_t* key = p + header - 4;
        std::uint8_t* payload = p + header;
        const auto n = static_cast<std::size_t>(length);
        // Unmasks in place, which must happen once per frame: a second XOR would restore the
        // masked bytes. Hence it waits for the whole payload, and pos_ moves past the frame right
        // after.
        for (std::size_t i = 0; i < n; ++i) payload[i] ^= key[i & 3];
        pos_ += header + n;
        const std::span<const std::uint8_t> data(payload, n);
        // A close frame may be empty; one with a body needs the full code, so 0x03 0xe8 reads as
        // 1000.
        if (op == opcode::close && !data.empty()) {
            // RFC 6455 5.5.1 and 7.4: a code of two bytes that a peer may send, then UTF-8.
            if (data.size() < 2 || !valid_close_code(static_cast<std::uint16_t>(data[0] << 8 | data[1]))) {
                return refuse(1002, "bad close code");
            }
            if (!valid_utf8(data.subspan(2))) return refuse(1007, "close reason is not UTF-8");
        }
        if (control) {
            message = Message{op, data};
            return Status::message;
        }

        if (op == opcode::continuation) {
            // joined_op_ is zero while no fragmented message is open, which serves as the flag
            // here and below.
            if (joined_op_ == 0) return refuse(1002, "continuation without a message");
            // Each fragment has passed the size check above, so the limit holds for the joined
            // message and not just for single frames.
            joined_.insert(joined_.end(), data.begin(), data.end());
            if (!fin) continue;
            // RFC 6455 8.1: a text message is UTF-8 as a whole; a fragment may end inside a character.
            if (joined_op_ == opcode::text && !valid_utf8(joined_)) return refuse(1007, "text is not UTF-8");
            // The message takes the opcode of its first fragment, since the last one only says
            // continuation.
            message = Message{joined_op_, joined_};
            joined_op_ = 0;
            clear_joined_ = true;  // at the next call, so that the span stays valid till then
            return Status::message;
        }
        if (joined_op_ != 0) return refuse(1002, "new message inside a fragmented one");
        if (fin) {
            if (op == opcode::text && !valid_utf8(data)) return refuse(1007, "text is not UTF-8");
            message = Message{op, data};
            return Status::message;
        }
        // The first fragment is copied out of buf_, because append() may erase its bytes before
        // the rest arrives. The loop then looks for the next frame.
        joined_.assign(data.begin(), data.end());
        joined_op_ = op;
    }
}

}  // namespace corvane::relay
