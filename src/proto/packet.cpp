/*
 * Turns the four packet bodies into bytes and back. Packet::encode picks a writer by the type held
 * in the variant; the writer works out the exact length first, then fills the buffer front to back
 * through Writer. Packet::decode checks the six header bytes and hands the whole span, header
 * included, to the reader for its kind, so the readers' offsets count from the first byte. Writers
 * and readers hold the same layout by hand: a field changed in one must change in the other.
 * Optional parts sit at the end, where the remaining length tells whether they came.
 */
#include "proto/packet.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "base/text.h"

namespace corvane {
namespace {

using packet_wire::magic;
constexpr std::uint8_t wire_version = packet_wire::version;

// The value is byte 5 of the header, so renumbering breaks the exchange with every other copy. 5
// and 6 are taken: Probe uses them behind the same header.
enum Kind : std::uint8_t { kind_state = 1, kind_hello = 2, kind_bye = 3, kind_hit = 4 };

constexpr std::size_t header_size = packet_wire::header_size;
constexpr std::size_t bye_size = 10;
// Header 6, three u32 make 18, the cause byte 19, the f32 distance 23.
constexpr std::size_t hit_size = 23;
constexpr std::size_t speeds_size = 8;
constexpr std::size_t missile_size = packet_limits::missile_entry_size;

// --- writing -------------------------------------------------------------------------------

// Writes into a buffer that the caller has sized exactly; assembling bytes by shifts keeps
// the layout little-endian on any host and compiles to plain stores.
struct Writer {
    // The next byte to write; each call moves it past what it wrote. Nothing here knows where the
    // buffer ends, so a size sum that misses a field means writing past it.
    std::uint8_t* p;

    void u8(std::uint8_t v) { *p++ = v; }
    void u16(std::uint16_t v) {
        p[0] = static_cast<std::uint8_t>(v);
        p[1] = static_cast<std::uint8_t>(v >> 8);
        p += 2;
    }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
        p += 4;
    }
    void u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
        p += 8;
    }
    void f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
    void f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }
    void bytes(const void* data, std::size_t n) {
        // memcpy must not be given a null pointer even for zero bytes, and an empty view may hold
        // one.
        if (n > 0) std::memcpy(p, data, n);
        p += n;
    }
    void header(Kind kind) {
        bytes(magic, sizeof magic);
        u8(wire_version);
        u8(kind);
    }
};

// Rounds half away from zero a value already clamped to 0..255. Done by hand because
// std::round is a library call on baseline x86-64, and a State carries 24 of these; in double
// the addition is exact for every float in range, so the result equals std::round's.
std::uint8_t round_byte(float v) {
    return static_cast<std::uint8_t>(static_cast<int>(static_cast<double>(v) + 0.5));
}

// NaN gives 0.
std::uint8_t encode_ratio(float v) {
    // Written as a negated test so that NaN, for which every comparison is false, ends here and
    // never reaches the cast to int. Example: 0.5 gives 127.5, rounded to 128, which decodes to
    // about 0.502.
    if (!(v > 0.0f)) return 0;
    if (v >= 1.0f) return 255;
    return round_byte(v * 255.0f);
}

// -1..1 as 0..254, 127 meaning 0; NaN gives 0.
std::uint8_t encode_signed_ratio(float v) {
    // The scale stops at 254 to leave a whole number in the middle: 0 gives exactly 127 and
    // decodes to exactly 0, so an idle throttle does not creep. -0.5 gives 63.5, sent as 64, read
    // as about -0.496.
    if (!(v > -1.0f)) return 0;
    if (v >= 1.0f) return 254;
    return round_byte((v + 1.0f) * 127.0f);
}

float decode_ratio(std::uint8_t b) { return static_cast<float>(b) / 255.0f; }
float decode_signed_ratio(std::uint8_t b) { return static_cast<float>(b) / 127.0f - 1.0f; }

// Returns a view into `s`, which must outlive it. The cut counts bytes and may split a UTF-8
// character; read_string repairs the text on arrival.
std::string_view cut_string(const std::string& s) {
    return std::string_view(s).substr(0, packet_limits::max_string_bytes);
}

// With two missiles and speeds the buffer is 88 + 1 + 2 * 39 + 8 = 175 bytes. The sum has to
// follow every write below.
std::vector<std::uint8_t> encode_state(const State& s) {
    const std::size_t n = std::min(s.missiles.size(), packet_limits::max_missiles);
    // No flag on the wire announces the speeds, so one alone could not be told from a cut packet:
    // both go or neither.
    const bool speeds = s.gs.has_value() && s.vs.has_value();
    std::vector<std::uint8_t> out(packet_limits::state_fixed_size + 1 + missile_size * n +
                                  (speeds ? speeds_size : 0));
    Writer w{out.data()};
    w.header(kind_state);
    w.u32(s.id);
    w.u32(s.seq);
    w.f64(s.t);
    w.f64(s.lat);
    w.f64(s.lon);
    w.f64(s.elev);
    w.f32(s.agl);
    w.f32(s.pitch);
    w.f32(s.roll);
    w.f32(s.heading);
    w.u8(s.on_ground ? 1 : 0);
    w.u8(s.lights);
    for (float g : s.gear) w.u8(encode_ratio(g));
    w.u8(encode_ratio(s.flap));
    w.u8(encode_ratio(s.flap2));
    w.u8(encode_ratio(s.speedbrake));
    w.u8(encode_ratio(s.spoiler));
    w.u8(encode_ratio(s.slat));
    w.u8(encode_ratio(s.sweep));
    for (float th : s.throttle) w.u8(encode_signed_ratio(th));
    // Written even when it is 0, because the reader takes byte 88 as the count before it looks for
    // speeds.
    w.u8(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        const MissileEntry& m = s.missiles[i];
        w.u8(m.slot);
        w.u8(m.kind);
        w.u8(m.mode);
        w.f64(m.lat);
        w.f64(m.lon);
        w.f64(m.elev);
        w.f32(m.ve);
        w.f32(m.vn);
        w.f32(m.vu);
    }
    if (speeds) {
        w.f32(*s.gs);
        w.f32(*s.vs);
    }
    return out;
}

std::vector<std::uint8_t> encode_hello(const Hello& h) {
    const std::string_view cs = cut_string(h.cs);
    const std::string_view acf = cut_string(h.acf);
    // In order: id, length and bytes of each string, build, half span.
    std::vector<std::uint8_t> out(header_size + 4 + 2 + cs.size() + 2 + acf.size() + 4 + 4);
    Writer w{out.data()};
    w.header(kind_hello);
    w.u32(h.id);
    w.u16(static_cast<std::uint16_t>(cs.size()));
    w.bytes(cs.data(), cs.size());
    w.u16(static_cast<std::uint16_t>(acf.size()));
    w.bytes(acf.data(), acf.size());
    w.u32(h.build);
    w.f32(h.half_span);
    return out;
}

std::vector<std::uint8_t> encode_bye(const Bye& b) {
    std::vector<std::uint8_t> out(bye_size);
    Writer w{out.data()};
    w.header(kind_bye);
    w.u32(b.id);
    return out;
}

std::vector<std::uint8_t> encode_hit(const Hit& h) {
    std::vector<std::uint8_t> out(hit_size);
    Writer w{out.data()};
    w.header(kind_hit);
    w.u32(h.seq);
    w.u32(h.shooter);
    w.u32(h.target);
    w.u8(h.cause);
    w.f32(h.dist);
    return out;
}

// --- reading -------------------------------------------------------------------------------

// Unchecked little-endian loads; callers check the length first.
std::uint16_t load_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t load_u32(const std::uint8_t* p) {
    // Each byte is widened to unsigned before the shift; as a plain int, a top byte of 128 or more
    // would land in the sign bit.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t load_u64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(load_u32(p)) | (static_cast<std::uint64_t>(load_u32(p + 4)) << 32);
}
// Any bit pattern comes through, NaN and infinity included, so the decoders test the floats they
// load.
float load_f32(const std::uint8_t* p) { return std::bit_cast<float>(load_u32(p)); }
double load_f64(const std::uint8_t* p) { return std::bit_cast<double>(load_u64(p)); }

std::optional<Packet> decode_state(std::span<const std::uint8_t> b, std::size_t& used) {
    if (b.size() < packet_limits::state_fixed_size) return std::nullopt;
    used = packet_limits::state_fixed_size;
    const std::uint8_t* p = b.data();
    State s;
    s.id = load_u32(p + 6);
    s.seq = load_u32(p + 10);
    s.t = load_f64(p + 14);
    s.lat = load_f64(p + 22);
    s.lon = load_f64(p + 30);
    s.elev = load_f64(p + 38);
    s.agl = load_f32(p + 46);
    s.pitch = load_f32(p + 50);
    s.roll = load_f32(p + 54);
    s.heading = load_f32(p + 58);
    // Checked here rather than last: the outcome is the same and bad packets are rejected
    // before any missile work.
    if (!std::isfinite(s.t) || !std::isfinite(s.lat) || !std::isfinite(s.lon) || !std::isfinite(s.elev) ||
        !std::isfinite(s.agl) || !std::isfinite(s.pitch) || !std::isfinite(s.roll) ||
        !std::isfinite(s.heading) || std::fabs(s.lat) > 90.0 || std::fabs(s.lon) > 360.0) {
        // The range tests alone would let NaN pass, since comparing it gives false. The longitude
        // limit of 360 admits both ways of counting: -90 and 270 are the same meridian.
        return std::nullopt;
    }
    s.on_ground = p[62] != 0;
    s.lights = p[63];
    for (std::size_t i = 0; i < s.gear.size(); ++i) s.gear[i] = decode_ratio(p[64 + i]);
    s.flap = decode_ratio(p[74]);
    s.flap2 = decode_ratio(p[75]);
    s.speedbrake = decode_ratio(p[76]);
    s.spoiler = decode_ratio(p[77]);
    s.slat = decode_ratio(p[78]);
    s.sweep = decode_ratio(p[79]);
    for (std::size_t i = 0; i < s.throttle.size(); ++i) s.throttle[i] = decode_signed_ratio(p[80 + i]);

    // A packet of exactly 88 bytes is valid too and has neither missiles nor speeds.
    if (b.size() > packet_limits::state_fixed_size) {
        const std::size_t n = p[88];
        std::size_t pos = packet_limits::state_fixed_size + 1;
        // `pos` is 89 here and the size at least that, so the subtraction cannot wrap. The count
        // is one byte, hence at most 255 * 39 = 9945 bytes; a list cut short refuses the whole
        // packet.
        if (b.size() - pos < n * missile_size) return std::nullopt;
        if (n > 0) s.missiles.reserve(n);
        for (std::size_t i = 0; i < n; ++i, pos += missile_size) {
            const std::uint8_t* e = p + pos;
            MissileEntry m;
            m.slot = e[0];
            m.kind = e[1];
            m.mode = e[2];
            m.lat = load_f64(e + 3);
            m.lon = load_f64(e + 11);
            m.elev = load_f64(e + 19);
            m.ve = load_f32(e + 27);
            m.vn = load_f32(e + 31);
            m.vu = load_f32(e + 35);
            // A bad entry costs only itself.
            if (!std::isfinite(m.lat) || !std::isfinite(m.lon) || !std::isfinite(m.elev) ||
                std::fabs(m.lat) > 90.0 || !std::isfinite(m.ve) || !std::isfinite(m.vn) ||
                !std::isfinite(m.vu)) {
                // The loop step still moves `pos` by a full entry, so the next one is read from
                // its own place.
                continue;
            }
            s.missiles.push_back(m);
        }
        used = pos;
        if (b.size() - pos >= speeds_size) {
            // The eight bytes count as used even if a value is not finite; then both speeds stay
            // unset and the State still stands.
            used = pos + speeds_size;
            const float gs = load_f32(p + pos);
            const float vs = load_f32(p + pos + 4);
            if (std::isfinite(gs) && std::isfinite(vs)) {
                s.gs = gs;
                s.vs = vs;
            }
        }
    }
    return Packet{std::move(s)};
}

// A u16 byte count and that many bytes; advances pos.
bool read_string(std::span<const std::uint8_t> b, std::size_t& pos, std::string& out) {
    // Needs `pos` within the span, or the unsigned subtraction wraps. Callers start at 10 after
    // checking for 10 bytes, and each step below moves only over bytes found present.
    if (b.size() - pos < 2) return false;
    const std::size_t n = load_u16(b.data() + pos);
    pos += 2;
    if (b.size() - pos < n) return false;
    out = repair_utf8(std::string_view(reinterpret_cast<const char*>(b.data() + pos), n));
    // Advances by the count on the wire, not by out.size(), as repairing may change the length.
    pos += n;
    return true;
}

std::optional<Packet> decode_hello(std::span<const std::uint8_t> b, std::size_t& used) {
    if (b.size() < 10) return std::nullopt;
    Hello h;
    h.id = load_u32(b.data() + 6);
    std::size_t pos = 10;
    if (!read_string(b, pos, h.cs) || !read_string(b, pos, h.acf)) return std::nullopt;
    if (b.size() - pos < 4) return std::nullopt;
    h.build = load_u32(b.data() + pos);
    pos += 4;
    used = pos;
    // The half span is optional: without it the packet ends after the build number and half_span
    // keeps its 0, the value for unknown. A span that is not finite becomes 0 too.
    if (b.size() - pos >= 4) {
        used = pos + 4;
        const float span = load_f32(b.data() + pos);
        h.half_span = std::isfinite(span) ? span : 0.0f;
    }
    return Packet{std::move(h)};
}

std::optional<Packet> decode_bye(std::span<const std::uint8_t> b, std::size_t& used) {
    if (b.size() < bye_size) return std::nullopt;
    used = bye_size;
    return Packet{Bye{load_u32(b.data() + 6)}};
}

std::optional<Packet> decode_hit(std::span<const std::uint8_t> b, std::size_t& used) {
    if (b.size() < hit_size) return std::nullopt;
    used = hit_size;
    const std::uint8_t* p = b.data();
    Hit h;
    h.seq = load_u32(p + 6);
    h.shooter = load_u32(p + 10);
    h.target = load_u32(p + 14);
    h.cause = p[18];
    h.dist = load_f32(p + 19);
    // Unlike a Hello's span, a distance that is not finite refuses the packet.
    if (!std::isfinite(h.dist)) return std::nullopt;
    return Packet{h};
}

}  // namespace

std::vector<std::uint8_t> Packet::encode() const {
    return std::visit(
        [](const auto& v) -> std::vector<std::uint8_t> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, State>) return encode_state(v);
            else if constexpr (std::is_same_v<T, Hello>) return encode_hello(v);
            else if constexpr (std::is_same_v<T, Bye>) return encode_bye(v);
            else return encode_hit(v);
        },
        body);
}

std::optional<Packet> Packet::decode(std::span<const std::uint8_t> bytes, std::size_t* used) {
    std::size_t length = 0;
    std::optional<Packet> out;
    // The length test comes first because the others read bytes 0 to 5 unchecked.
    if (bytes.size() < header_size || std::memcmp(bytes.data(), magic, sizeof magic) != 0 ||
        bytes[4] != wire_version) {
        return std::nullopt;
    }
    switch (bytes[5]) {
        case kind_state: out = decode_state(bytes, length); break;
        case kind_hello: out = decode_hello(bytes, length); break;
        case kind_bye: out = decode_bye(bytes, length); break;
        case kind_hit: out = decode_hit(bytes, length); break;
        default: return std::nullopt;
    }
    // Some readers set `length` before they refuse a packet, so it is passed on only on success;
    // otherwise the caller's `used` stays untouched.
    if (out && used) *used = length;
    return out;
}

}  // namespace corvane
