#include "proto/websocket.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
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

// Feeds `bytes` in pieces of `step`, handing each piece over as far as the reader takes it.
// Returns the messages' payloads and, last, "error <code>" if it refused; checks on the way that
// the reader never holds more than its limit and a header.
std::vector<Bytes> read_all(FrameReader& reader, std::size_t max_message, const Bytes& bytes, std::size_t step,
                            std::uint16_t* error = nullptr) {
    std::vector<Bytes> out;
    std::span<const std::uint8_t> rest(bytes);
    while (!rest.empty()) {
        std::span<const std::uint8_t> piece = rest.first(std::min(step, rest.size()));
        rest = rest.subspan(piece.size());
        while (!piece.empty()) {
            const std::size_t taken = reader.append(piece);
            piece = piece.subspan(taken);
            EXPECT_LE(reader.buffered(), max_message + max_frame_header);
            FrameReader::Message m;
            for (;;) {
                const auto status = reader.next(m);
                if (status == FrameReader::Status::error) {
                    if (error != nullptr) *error = reader.error().code;
                    return out;
                }
                if (status == FrameReader::Status::need_more) break;
                out.emplace_back(m.payload.begin(), m.payload.end());
            }
            if (taken == 0) {
                ADD_FAILURE() << "the reader takes nothing while it needs more";
                return out;
            }
        }
    }
    return out;
}

TEST(WebSocketFrames, WriterAndReaderAgreeForEitherSide) {
    for (const std::size_t length : {0, 1, 125, 126, 65535, 65536, 70001}) {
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
                EXPECT_EQ(got[0], pattern(length));
            }
        }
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
    EXPECT_EQ(reader.append(big), limit + max_frame_header);
    EXPECT_LE(reader.buffered(), limit + max_frame_header);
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
    EXPECT_EQ(got[0], (Bytes{0, 7, 14, 21, 28}));
}

}  // namespace
}  // namespace corvane::ws
