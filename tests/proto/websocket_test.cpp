#include "proto/websocket.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string_view>
#include <string>
#include <vector>

namespace corvane::ws {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t key[4] = {0xa1, 0x07, 0x3c, 0xff};

Bytes pattern(std::size_t length) {
    Bytes payload(length);
    for (std::size_t i = 0; i < length; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    return payload;
}

Bytes frame(std::uint8_t op, std::size_t length, const std::uint8_t* mask) {
    return build_frame(op, pattern(length), mask);
}

// A header announcing `length` and nothing after it.
Bytes header_only(std::uint8_t first, std::uint64_t length) {
    Bytes h = {first, 0x80 | 127};
    for (int i = 0; i < 8; ++i) h.push_back(static_cast<std::uint8_t>(length >> (56 - 8 * i)));
    h.insert(h.end(), key, key + 4);
    return h;
}

struct Got {
    std::uint8_t op = 0;
    Bytes payload;
};

// Feeds `bytes` in pieces of `step`, handing each piece over as far as the reader takes it.
// Returns the messages and sets `error` to the close code if it refused; checks on the way that
// the reader never holds more than its limit, a header and a control frame, and never stops
// taking bytes while it needs more.
std::vector<Got> read_all(FrameReader& reader, std::size_t max_message, const Bytes& bytes, std::size_t step,
                          std::uint16_t* error = nullptr) {
    std::vector<Got> out;
    std::span<const std::uint8_t> rest(bytes);
    while (!rest.empty()) {
        std::span<const std::uint8_t> piece = rest.first(std::min(step, rest.size()));
        rest = rest.subspan(piece.size());
        while (!piece.empty()) {
            const std::size_t taken = reader.append(piece);
            piece = piece.subspan(taken);
            EXPECT_LE(reader.buffered(), max_message + max_frame_header + max_control_payload);
            FrameReader::Message m;
            for (;;) {
                const auto status = reader.next(m);
                if (status == FrameReader::Status::error) {
                    if (error != nullptr) *error = reader.error().code;
                    return out;
                }
                if (status == FrameReader::Status::need_more) break;
                out.push_back(Got{m.op, Bytes(m.payload.begin(), m.payload.end())});
            }
            if (taken == 0) {
                ADD_FAILURE() << "the reader takes nothing while it needs more";
                return out;
            }
        }
    }
    return out;
}

// What a server makes of a client's bytes: "op:payload" per message, then "error <code>" if it
// refused.
std::vector<std::string> client_messages(const Bytes& bytes, std::size_t step, std::size_t max_message = 1000) {
    FrameReader reader(Sender::client, max_message);
    std::uint16_t error = 0;
    std::vector<std::string> out;
    for (const Got& got : read_all(reader, max_message, bytes, step, &error))
        out.push_back(std::to_string(got.op) + ":" + std::string(got.payload.begin(), got.payload.end()));
    if (error != 0) out.push_back("error " + std::to_string(error));
    return out;
}

// A client frame as a browser or the plug-in would send it, with the given first byte.
Bytes client_frame(std::uint8_t first, std::string_view payload, bool masked = true) {
    Bytes f = build_frame(first & 0x0f, Bytes(payload.begin(), payload.end()), masked ? key : nullptr);
    f[0] = first;
    return f;
}

TEST(WebSocketFrames, WriterAndReaderAgreeForEitherSide) {
    for (const std::size_t length : {0UL, 1UL, 125UL, 126UL, 65535UL, 65536UL, 70001UL}) {
        for (const Sender sender : {Sender::client, Sender::server}) {
            SCOPED_TRACE(::testing::Message() << length << (sender == Sender::client ? " client" : " server"));
            // A client masks what it sends, a server does not.
            const Bytes bytes = frame(opcode::binary, length, sender == Sender::client ? key : nullptr);
            EXPECT_EQ(bytes.size() - length,
                      (length <= 125 ? 2u : length <= 65535 ? 4u : 10u) + (sender == Sender::client ? 4u : 0u));
            for (const std::size_t step : {bytes.size(), std::size_t{1000}, std::size_t{3}}) {
                FrameReader reader(sender, 100000);
                const auto got = read_all(reader, 100000, bytes, step);
                ASSERT_EQ(got.size(), 1u);
                EXPECT_EQ(got[0].payload, pattern(length));
            }
        }
    }
}

TEST(WebSocketFrames, ServerHeadersAreUnmasked) {
    std::uint8_t h[max_server_frame_header];
    const std::pair<std::size_t, Bytes> cases[] = {
        {125, {0x82, 125}},
        {126, {0x82, 126, 0x00, 0x7e}},
        {65535, {0x82, 126, 0xff, 0xff}},
        {65536, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
    };
    for (const auto& [length, expected] : cases) {
        const std::size_t n = frame_header(opcode::binary, length, nullptr, h);
        EXPECT_EQ(Bytes(h, h + n), expected) << length;
    }
}

TEST(WebSocketFrames, CloseCodes) {
    const std::string payload = close_payload(4001, "replaced");
    EXPECT_EQ(payload, std::string("\x0f\xa1replaced", 10));
    const Bytes bytes(payload.begin(), payload.end());
    EXPECT_EQ(close_code_of(bytes), 4001);
    EXPECT_EQ(close_code_of(Bytes{0x03}), std::nullopt);
    EXPECT_EQ(close_payload(close_code::normal, std::string(200, 'r')).size(), max_control_payload);
}

TEST(WebSocketFrames, AnnouncedLengthsCannotWrapTheLimit) {
    constexpr std::size_t limit = 1000;
    const std::uint64_t huge[] = {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 63, limit + 1};
    for (const std::uint64_t length : huge) {
        SCOPED_TRACE(length);
        // Alone, and as the continuation of a message already under way.
        Bytes started = build_frame(opcode::text, Bytes(600, 'a'), key);
        started[0] &= 0x7f;  // not final
        const Bytes cont = header_only(0x80 | opcode::continuation, length);
        started.insert(started.end(), cont.begin(), cont.end());
        for (const Bytes& bytes : {header_only(0x80 | opcode::binary, length), started}) {
            std::uint16_t error = 0;
            FrameReader reader(Sender::client, limit);
            EXPECT_TRUE(read_all(reader, limit, bytes, 7, &error).empty());
            EXPECT_EQ(error, close_code::too_big);
        }
    }
    // A flood of bytes that never completes a frame is taken only up to the limit and a header.
    FrameReader reader(Sender::server, limit);
    const Bytes flood(5000, 0x82);
    Bytes big = {0x82, 126, 0x03, 0xe8};  // exactly the limit
    big.insert(big.end(), flood.begin(), flood.end());
    EXPECT_EQ(reader.append(big), limit + max_frame_header + max_control_payload);
}

TEST(WebSocketFrames, FromAServerTheReaderSkipsWhatTheRelayNeverSends) {
    Bytes bytes;
    auto add = [&](Bytes f) { bytes.insert(bytes.end(), f.begin(), f.end()); };
    add(frame(opcode::continuation, 3, nullptr));            // continuation of nothing
    Bytes reserved = frame(opcode::text, 2, nullptr);
    reserved[0] |= 0x40;
    add(reserved);                                           // reserved bit
    add(frame(0x3, 4, nullptr));                             // unknown opcode
    add(frame(opcode::binary, 5, key));                      // masked: unmasked and kept
    std::uint16_t error = 0;
    FrameReader reader(Sender::server, 1000);
    const auto got = read_all(reader, 1000, bytes, 2, &error);
    EXPECT_EQ(error, 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, (Bytes{0, 7, 14, 21, 28}));
    // A control frame over 125 bytes is refused from either side.
    FrameReader strict_enough(Sender::server, 1000);
    EXPECT_TRUE(read_all(strict_enough, 1000, frame(opcode::ping, 126, nullptr), 200, &error).empty());
    EXPECT_EQ(error, close_code::protocol_error);
}

TEST(WebSocketFrames, FromAClientMessagesWhateverTheSplitOfTheBytes) {
    Bytes stream;
    auto add = [&](const Bytes& f) { stream.insert(stream.end(), f.begin(), f.end()); };
    const std::string long_text(300, 'L');
    add(client_frame(0x81, "ping"));
    add(client_frame(0x82, "XPCV"));
    add(client_frame(0x02, "frag"));   // binary, not final
    add(client_frame(0x89, "p!"));     // a ping in between fragments
    add(client_frame(0x00, "men"));    // continuation
    add(client_frame(0x80, "ts"));     // final continuation
    add(client_frame(0x81, long_text));
    add(client_frame(0x01, "caf\xc3"));  // text split inside a character
    add(client_frame(0x80, "\xa9"));
    add(client_frame(0x88, "\x03\xe8"));
    const std::vector<std::string> expected = {"1:ping", "2:XPCV", "9:p!", "2:fragments", "1:" + long_text,
                                               "1:caf\xc3\xa9", "8:\x03\xe8"};
    for (std::size_t step : {stream.size(), std::size_t{1}, std::size_t{3}, std::size_t{7}}) {
        EXPECT_EQ(client_messages(stream, step), expected) << "step " << step;
    }
    // A message at the limit with the largest ping between its fragments, a byte at a time.
    Bytes full = client_frame(0x02, std::string(999, 'a'));
    for (const Bytes& f : {client_frame(0x89, std::string(125, 'p')), client_frame(0x80, "b")})
        full.insert(full.end(), f.begin(), f.end());
    const auto got = client_messages(full, 1);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], "2:" + std::string(999, 'a') + "b");
}

TEST(WebSocketFrames, FromAClientRefusesWhatRfc6455Forbids) {
    auto joined = [](std::initializer_list<Bytes> frames) {
        Bytes all;
        for (const Bytes& f : frames) all.insert(all.end(), f.begin(), f.end());
        return all;
    };
    // A first fragment, then a continuation announcing 2^64-1 bytes: refused by its header, not
    // buffered (the sum of the two lengths must not wrap).
    const Bytes huge = joined({client_frame(0x01, "a"), Bytes{0x80, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                               0xff, 1, 2, 3, 4}});
    const std::pair<Bytes, std::uint16_t> cases[] = {
        {client_frame(0x82, "abc", false), 1002},                  // unmasked
        {client_frame(0xc2, "abc"), 1002},                         // reserved bit
        {client_frame(0x83, "abc"), 1002},                         // unknown data opcode
        {client_frame(0x8b, "abc"), 1002},                         // reserved control opcode 0xB
        {client_frame(0x8f, "abc"), 1002},                         // reserved control opcode 0xF
        {client_frame(0x80, "abc"), 1002},                         // continuation of nothing
        {client_frame(0x09, "abc"), 1002},                         // fragmented ping
        {client_frame(0x89, std::string(126, 'p')), 1002},         // control frame too long
        {client_frame(0x82, std::string(1001, 'x')), 1009},        // over the limit
        {client_frame(0x82, std::string(70000, 'x')), 1009},       // 64-bit length, refused by its header
        {joined({client_frame(0x01, std::string(600, 'a')), client_frame(0x80, std::string(600, 'b'))}), 1009},
        {huge, 1009},
        {joined({client_frame(0x01, "a"), client_frame(0x82, "b")}), 1002},  // new message inside a fragmented one
        {client_frame(0x81, "caf\xc3"), 1007},                     // text cut inside a character
        {client_frame(0x81, "\xc0\xaf"), 1007},                    // overlong form
        {client_frame(0x81, "\xed\xa0\x80"), 1007},                // surrogate
        {joined({client_frame(0x01, "ok"), client_frame(0x80, "\xff")}), 1007},  // in the last fragment
        {client_frame(0x88, "\x03"), 1002},                        // close code of one byte
        {client_frame(0x88, "\x03\xed"), 1002},                    // 1005: never sent on the wire
        {client_frame(0x88, "\x03\xe7"), 1002},                    // 999
        {client_frame(0x88, "\x13\x88"), 1002},                    // 5000
        {client_frame(0x88, "\x03\xe8\xff"), 1007},                // reason not UTF-8
    };
    for (const auto& [bytes, code] : cases) {
        SCOPED_TRACE(::testing::PrintToString(Bytes(bytes.begin(), bytes.begin() + std::min<std::ptrdiff_t>(std::ssize(bytes), 16))));
        const auto got = client_messages(bytes, bytes.size());
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), "error " + std::to_string(code));
    }
    // Close codes a peer may send, and a close frame without any.
    for (const char* payload : {"\x0f\xa1" "bye", "\x03\xe8", "\x0b\xb8", ""}) {
        const std::string p(payload, payload[0] == 0 ? 0 : std::char_traits<char>::length(payload));
        EXPECT_EQ(client_messages(client_frame(0x88, p), 64), std::vector<std::string>{"8:" + p});
    }
}

}  // namespace
}  // namespace corvane::ws
