#include "online/ws.h"

#include <openssl/rand.h>

#include "corvane/build_config.h"
#include "online/request_text.h"
#include "base/text.h"

namespace corvane::online {
namespace {

bool random_bytes(std::uint8_t* out, std::size_t n) { return RAND_bytes(out, static_cast<int>(n)) == 1; }

}  // namespace

std::string base64_encode(const std::uint8_t* data, std::size_t len) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((len + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        std::uint32_t v = std::uint32_t(data[i]) << 16 | std::uint32_t(data[i + 1]) << 8 | data[i + 2];
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (len - i == 1) {
        std::uint32_t v = std::uint32_t(data[i]) << 16;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (len - i == 2) {
        std::uint32_t v = std::uint32_t(data[i]) << 16 | std::uint32_t(data[i + 1]) << 8;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

Result<std::vector<std::uint8_t>> ws_handshake(Stream& stream, const std::string& host, const std::string& path,
                                               const std::string& relay_id, bool sim, const std::string& key) {
    for (const std::string* part : {&host, &path, &relay_id, &key})
        if (!safe_in_request(*part)) return fail("invalid request");
    std::uint8_t nonce[16];
    if (!random_bytes(nonce, sizeof nonce)) return fail("no random bytes");
    const std::string request = "GET " + path + "?id=" + relay_id + "&view=0&sim=" + (sim ? "1" : "0") +
                                "&key=" + key + " HTTP/1.1\r\nHost: " + host +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                                base64_encode(nonce, sizeof nonce) +
                                "\r\nSec-WebSocket-Version: 13\r\nUser-Agent: XP-Corvane/" + std::string(version) +
                                "\r\n\r\n";
    if (Status s = stream.write(request); !s) return fail(s.error());
    if (Status s = stream.flush(); !s) return fail(s.error());

    std::string answer;
    std::size_t blank;
    for (;;) {
        std::uint8_t piece[1024];
        ReadResult r = stream.read(piece, sizeof piece);
        if (r.kind != ReadResult::Kind::data) return fail(r.error);
        if (r.n == 0) return fail("connection closed");
        // Look again only where the new bytes could complete the blank line.
        const std::size_t from = answer.size() < 3 ? 0 : answer.size() - 3;
        answer.append(reinterpret_cast<const char*>(piece), r.n);
        blank = answer.find("\r\n\r\n", from);
        if (blank != std::string::npos) break;
        if (answer.size() > max_handshake_answer) return fail("bad response");
    }
    const std::string head = repair_utf8(std::string_view(answer).substr(0, blank));
    std::string_view first = head;
    first = trim(first.substr(0, first.find('\n')));
    if (first.find(" 101 ") == std::string_view::npos) return fail("relay answered '" + std::string(first) + "'");
    return std::vector<std::uint8_t>(answer.begin() + static_cast<std::ptrdiff_t>(blank + 4), answer.end());
}

std::vector<std::uint8_t> build_frame(std::uint8_t op, const std::uint8_t* payload, std::size_t len,
                                      const std::uint8_t mask[4]) {
    std::vector<std::uint8_t> frame;
    frame.reserve(len + 14);
    frame.push_back(static_cast<std::uint8_t>(0x80 | op));
    if (len <= 125) {
        frame.push_back(static_cast<std::uint8_t>(0x80 | len));
    } else if (len <= 65535) {
        frame.push_back(0xFE);
        frame.push_back(static_cast<std::uint8_t>(len >> 8));
        frame.push_back(static_cast<std::uint8_t>(len));
    } else {
        frame.push_back(0xFF);
        const auto n = static_cast<std::uint64_t>(len);
        for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(n >> shift));
    }
    frame.insert(frame.end(), mask, mask + 4);
    for (std::size_t i = 0; i < len; ++i) frame.push_back(static_cast<std::uint8_t>(payload[i] ^ mask[i % 4]));
    return frame;
}

Status send_frame(Stream& stream, std::uint8_t op, const std::uint8_t* payload, std::size_t len) {
    std::uint8_t mask[4];
    if (!random_bytes(mask, sizeof mask)) return fail("no random bytes");
    // One buffer and one write, so a small message leaves in one TLS record.
    const std::vector<std::uint8_t> frame = build_frame(op, payload, len, mask);
    if (Status s = stream.write(frame.data(), frame.size()); !s) return s;
    return stream.flush();
}

FrameBatch read_frames(Stream& stream, std::vector<std::uint8_t>& buffer) {
    FrameBatch out;
    std::size_t pos = 0;
    while (buffer.size() - pos >= 2) {
        const std::uint8_t* p = buffer.data() + pos;
        const std::size_t avail = buffer.size() - pos;
        const std::uint8_t op = p[0] & 0x0F;
        const bool masked = (p[1] & 0x80) != 0;
        std::uint64_t len = p[1] & 0x7F;
        std::size_t header = 2;
        if (len == 126) {
            if (avail < 4) break;
            len = std::uint64_t(p[2]) << 8 | p[3];
            header = 4;
        } else if (len == 127) {
            if (avail < 10) break;
            len = 0;
            for (int i = 0; i < 8; ++i) len = len << 8 | p[2 + i];
            header = 10;
        }
        const std::size_t key_at = header;
        if (masked) header += 4;
        if (avail < header) break;
        if (len > max_frame_payload) {
            out.error = "frame too large";
            break;
        }
        const auto n = static_cast<std::size_t>(len);
        if (avail - header < n) break;

        std::vector<std::uint8_t> payload(p + header, p + header + n);
        if (masked) {
            for (std::size_t i = 0; i < n; ++i) payload[i] ^= p[key_at + i % 4];
        }
        pos += header + n;

        if (op == opcode::text) {
            std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
            if (text == replaced_message) {
                out.error = std::string(replaced_error);
                break;
            }
            out.texts.push_back(repair_utf8(text));
        } else if (op == opcode::binary) {
            out.packets.push_back(std::move(payload));
        } else if (op == opcode::close) {
            if (n >= 2 && payload[0] == 0x0F && payload[1] == 0xA1) {
                out.error = std::string(replaced_error);
            } else {
                out.error = "relay closed the connection";
            }
            break;
        } else if (op == opcode::ping) {
            if (Status s = send_frame(stream, opcode::pong, payload.data(), payload.size()); !s) {
                out.error = s.error();
                break;
            }
        }
        // Continuation frames, pongs and unknown opcodes are ignored.
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(pos));
    return out;
}

}  // namespace corvane::online
