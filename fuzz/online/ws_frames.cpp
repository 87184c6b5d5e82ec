// The WebSocket frame reader fed with server bytes in arbitrary pieces. The first input byte
// picks the piece sizes; the outcome must not depend on how the bytes were split.
#include <cstdint>
#include <string>
#include <vector>

#include "online/ws.h"

namespace {

using namespace corvane::online;

class SinkStream : public Stream {
public:
    std::size_t writes = 0;
    ReadResult read(std::uint8_t*, std::size_t) override { return {}; }
    corvane::Status write(const std::uint8_t*, std::size_t) override {
        ++writes;
        return {};
    }
    using Stream::write;
    corvane::Status flush() override { return {}; }
    void set_read_timeout(double) override {}
};

struct Outcome {
    std::vector<IncomingPacket> packets;
    std::vector<std::string> texts;
    std::string error;
    bool replaced = false;
    std::size_t writes = 0;
    bool operator==(const Outcome&) const = default;
};

Outcome run(const std::uint8_t* data, std::size_t size, std::uint32_t seed) {
    SinkStream stream;
    corvane::ws::FrameReader reader = relay_frame_reader();
    Outcome out;
    std::size_t pos = 0;
    while (pos < size) {
        std::size_t n = size - pos;
        if (seed != 0) {
            seed = seed * 1103515245u + 12345u;
            n = std::min<std::size_t>(n, 1 + (seed >> 16) % 97);
        }
        n = reader.append({data + pos, n});
        // The reader never refuses bytes while it needs more.
        if (n == 0) __builtin_trap();
        pos += n;
        FrameBatch b = read_frames(stream, reader);
        out.packets.insert(out.packets.end(), b.packets.begin(), b.packets.end());
        out.texts.insert(out.texts.end(), b.texts.begin(), b.texts.end());
        if (b.error) {
            out.error = b.error->text;
            out.replaced = b.error->kind == corvane::ErrorKind::replaced;
            break;
        }
        // What is left is never a whole message.
        const std::size_t left = reader.buffered();
        FrameBatch again = read_frames(stream, reader);
        if (reader.buffered() != left || !again.packets.empty() || !again.texts.empty() || again.error)
            __builtin_trap();
    }
    out.writes = stream.writes;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint32_t seed = data[0] | 1u;
    if (!(run(data + 1, size - 1, 0) == run(data + 1, size - 1, seed))) __builtin_trap();
    return 0;
}
