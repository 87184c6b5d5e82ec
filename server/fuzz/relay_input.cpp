// Feeds arbitrary bytes to everything the relay parses from outside: the first byte picks the
// parser (WebSocket frames, in two feeding patterns; query string; keys file; routed packet).
// Besides not crashing: a frame reader never returns a payload larger than its limit, never holds
// more than the limit plus a frame, whatever lengths the frames announce, never stops taking bytes
// while it needs more, and what it refused stays refused.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "relay_core.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

struct NullSink : corvane::relay::Sink {
    void deliver(const corvane::relay::SharedBytes& p) override { check(p && !p->empty()); }
    void replaced() override {}
};

void frames(std::span<const std::uint8_t> data, std::size_t step) {
    constexpr std::size_t limit = 4096;
    using corvane::ws::FrameReader;
    FrameReader reader(corvane::ws::Sender::client, limit);
    for (std::size_t at = 0; at < data.size(); at += step) {
        auto piece = data.subspan(at, std::min(step, data.size() - at));
        while (!piece.empty()) {
            const std::size_t taken = reader.append(piece);
            piece = piece.subspan(taken);
            FrameReader::Message m;
            for (;;) {
                const auto st = reader.next(m);
                if (st == FrameReader::Status::need_more) {
                    // What is held is at most one message being joined and one frame not yet
                    // whole: a data frame within the rest of the limit, or a control frame.
                    check(reader.buffered() <= limit + corvane::ws::max_frame_header + corvane::ws::max_control_payload);
                    check(reader.room() > 0);
                    break;
                }
                if (st == FrameReader::Status::error) {
                    check(reader.next(m) == FrameReader::Status::error);
                    return;
                }
                check(m.payload.size() <= limit);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    switch (data[0] % 5) {
    case 0: frames(rest, rest.size() + 1); break;
    case 1: frames(rest, 1 + data[0] / 5 % 13); break;
    case 2: {
        auto q = corvane::parse_traffic_query(text);
        if (q.ok()) check(q->sender_id != 0);
        break;
    }
    case 3: {
        auto keys = corvane::relay::KeyTable::parse(text);
        if (keys.ok()) {
            for (std::size_t i = 0; i < keys->size(); ++i) check(!keys->callsign(i).empty());
        }
        break;
    }
    case 4: {
        // Two pilots side by side; whatever the bytes, routing them must be safe.
        corvane::relay::Router router;
        NullSink a, b;
        check(router.add(1, a, 1, 0x11, true).ok());
        check(router.add(2, b, 2, 0x22, true, corvane::relay_targets).ok());
        router.on_binary(1, rest, 0.0);
        router.refresh();
        router.on_binary(1, rest, 1.0);
        router.on_text(1, text);
        router.remove(1);
        break;
    }
    }
    return 0;
}
