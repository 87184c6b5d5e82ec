/*
 * Opens a WebSocket connection over a stream the caller has already connected, then exchanges
 * frames on it. ws_handshake writes one GET request and reads up to the blank line that ends the
 * answer's head. Bytes it read past that line already belong to the first frames, so they must
 * reach the FrameReader before anything read later. read_frames then empties that reader without
 * reading from the stream itself; it only writes pongs there, through send_frame. Nothing is
 * remembered here between calls: a part-received frame stays in the caller's reader.
 */
#include "online/ws.h"

#include <openssl/rand.h>

#include "corvane/build_config.h"
#include "online/request_text.h"
#include "base/text.h"
#include "proto/relay_wire.h"

namespace corvane::online {
namespace {

bool random_bytes(std::uint8_t* out, std::size_t n) { return RAND_bytes(out, static_cast<int>(n)) == 1; }

// The status code of an HTTP status line ("HTTP/1.1 401 Unauthorized"); 0 when it has none.
int status_code(std::string_view line) {
    const std::size_t space = line.find(' ');
    // The space and three characters must be there: "HTTP/1.1 401" has 12 characters with the
    // space at 8, so 4 remain and the digits build 4, 40, 401. "HTTP/1.1 40" leaves 3 and gives 0.
    if (space == std::string_view::npos || line.size() - space < 4) return 0;
    int code = 0;
    for (const char c : line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') return 0;
        code = code * 10 + (c - '0');
    }
    return code;
}

// ": {reason}" when the relay said why it closed (the text after the code, RFC 6455 5.5.1), shown
// as printable text; else nothing.
std::string close_reason(std::span<const std::uint8_t> payload) {
    // The first two bytes are the close code. Stopping here also keeps size() - 2 below from
    // wrapping round on an empty or one-byte payload.
    if (payload.size() <= 2) return "";
    const std::string reason =
        printable_text(repair_utf8(std::string_view(reinterpret_cast<const char*>(payload.data()) + 2, payload.size() - 2)));
    const std::string_view shown = trim(reason);
    return shown.empty() ? "" : ": " + std::string(shown);
}

}  // namespace

std::string base64_encode(const std::uint8_t* data, std::size_t len) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for every three bytes begun: the 16-byte nonce gives (16 + 2) / 3 * 4 = 24.
    out.reserve((len + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        // Three bytes make 24 bits, cut into four 6-bit indexes from the top. "Man" is 0x4D616E,
        // giving 19, 22, 5, 46, which is "TWFu". The first index needs no mask because v has no
        // bits above 24.
        std::uint32_t v = std::uint32_t(data[i]) << 16 | std::uint32_t(data[i + 1]) << 8 | data[i + 2];
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One byte fills two characters, the missing low bits being zero: "M" becomes "TQ==". Two
    // bytes fill three: "Ma" becomes "TWE=".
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
    // These four texts become part of the request line, its query and the Host header, so they are
    // checked before a single byte is sent.
    for (const std::string* part : {&host, &path, &relay_id, &key})
        if (!safe_in_request(*part)) return fail("invalid request");
    std::uint8_t nonce[16];
    if (!random_bytes(nonce, sizeof nonce)) return fail("no random bytes");
    // A pilot who flies asks for as many as the simulator's TCAS shows; a relay that has no more
    // to give ignores the question.
    const std::string query = traffic_query(relay_id, sim, key, sim ? relay_targets : relay_neighbours);
    const std::string request = "GET " + path + "?" + query + " HTTP/1.1\r\nHost: " + host +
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
        // A time-out ends the handshake like any other failure; the read is not tried again.
        if (r.kind != ReadResult::Kind::data) return fail(r.error);
        if (r.n == 0) return fail("connection closed");
        // Look again only where the new bytes could complete the blank line.
        const std::size_t from = answer.size() < 3 ? 0 : answer.size() - 3;
        answer.append(reinterpret_cast<const char*>(piece), r.n);
        // If the last piece ended in "\r\n\r", the search starts on those three bytes and a "\n"
        // arriving now completes the match.
        blank = answer.find("\r\n\r\n", from);
        if (blank != std::string::npos) break;
        // Checked only after the search fails, so a head completed by the piece that crosses the
        // limit still counts. The answer never grows past 16384 + 1024 bytes.
        if (answer.size() > max_handshake_answer) return fail("bad response");
    }
    // `first` is a view into this string, which must therefore outlive it. The repair may change
    // lengths, so `blank` is an offset into `answer` only, and the tail below is cut from there.
    const std::string head = repair_utf8(std::string_view(answer).substr(0, blank));
    std::string_view first = head;
    first = trim(first.substr(0, first.find('\n')));
    if (first.find(" 101 ") == std::string_view::npos) {
        const int code = status_code(first);
        std::string text = "relay answered '" + std::string(first) + "'";
        // The usual slip: the address of the relay's web page instead of its traffic endpoint.
        if (code == 404) {
            text += " - no relay at " + printable_text(path) + ": a relay's address ends in " +
                    std::string(traffic_path) + " (relay = wss://HOST" + std::string(traffic_path) + ")";
        }
        return fail(text, code == 401 ? ErrorKind::unauthorized : ErrorKind::other);
    }
    // Skips the four bytes of the blank line; the result is empty when nothing followed them.
    return std::vector<std::uint8_t>(answer.begin() + static_cast<std::ptrdiff_t>(blank + 4), answer.end());
}

Status send_frame(Stream& stream, std::uint8_t op, const std::uint8_t* payload, std::size_t len) {
    std::uint8_t mask[4];
    if (!random_bytes(mask, sizeof mask)) return fail("no random bytes");
    // One buffer and one write, so a small message leaves in one TLS record.
    const std::vector<std::uint8_t> frame = ws::build_frame(op, {payload, len}, mask);
    if (Status s = stream.write(frame.data(), frame.size()); !s) return s;
    return stream.flush();
}

FrameBatch read_frames(Stream& stream, ws::FrameReader& reader) {
    FrameBatch out;
    // Reused for every message, so whatever must last is copied into `out`.
    ws::FrameReader::Message m;
    for (;;) {
        const auto status = reader.next(m);
        if (status == ws::FrameReader::Status::need_more) break;
        if (status == ws::FrameReader::Status::error) {
            out.error = fail(reader.error().code == ws::close_code::too_big ? "frame too large" : reader.error().reason);
            break;
        }
        if (m.op == opcode::text) {
            const std::string_view text(reinterpret_cast<const char*>(m.payload.data()), m.payload.size());
            // Compared before the repair, as a whole message. It ends the batch just as the
            // matching close code does and is not put in `texts`.
            if (text == replaced_text) {
                out.error = fail(std::string(replaced_error), ErrorKind::replaced);
                break;
            }
            out.texts.push_back(repair_utf8(text));
        } else if (m.op == opcode::binary) {
            out.packets.emplace_back(m.payload.begin(), m.payload.end());
        } else if (m.op == opcode::close) {
            const auto code = ws::close_code_of(m.payload);
            // These two codes get their own error kinds, so a caller can tell them from an
            // ordinary close. Only the last case shows the relay's reason, as in "relay closed the
            // connection: bye".
            out.error = code == replaced_close_code       ? fail(std::string(replaced_error), ErrorKind::replaced)
                        : code == ws::close_code::going_away ? fail("relay is stopping", ErrorKind::going_away)
                                                             : fail("relay closed the connection" + close_reason(m.payload));
            break;
        } else if (m.op == opcode::ping) {
            // The pong returns the ping's payload unchanged, as the protocol asks. If it cannot be
            // sent, the messages gathered so far are still returned.
            if (Status s = send_frame(stream, opcode::pong, m.payload.data(), m.payload.size()); !s) {
                out.error = s.failure();
                break;
            }
        }
        // Pongs need nothing.
    }
    return out;
}

}  // namespace corvane::online
