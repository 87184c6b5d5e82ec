/*
 * Pins the wire format of packets and probes byte by byte, and what the decoder rejects, drops or
 * repairs. The golden tests compare encode() with hex strings held apart from the encoder, so an
 * error made alike in encoding and decoding still shows. The other tests start from an encoded
 * packet, change bytes at fixed offsets through the put_ helpers or cut it short, and decode the
 * result. Those offsets are written as plain numbers, so inserting or moving a field means
 * revisiting the hex strings, the sizes and the decode table together.
 */
#include "proto/packet.h"
#include "proto/probe.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace corvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A double, for the 8-byte fields; the 4-byte fields take float's own infinity where they are
// edited.
constexpr double inf = std::numeric_limits<double>::infinity();
// NaN is unequal even to itself, so the tests look for its effect (a zero, a dropped entry, a
// missing pair) and not for the value.
constexpr float nanf = std::numeric_limits<float>::quiet_NaN();

// Takes two digits at a time; an odd last digit is ignored, and std::stoi throws if a pair does
// not start with a hex digit.
Bytes from_hex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Little-endian, like the wire: 200 becomes c8 00. The bytes must already exist, because
// operator[] neither grows the vector nor checks the index.
void put_u16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Copies the bit pattern and not the number, so NaN and infinity reach the buffer intact.
void put_f32(Bytes& b, std::size_t at, float v) { put_u32(b, at, std::bit_cast<std::uint32_t>(v)); }
void put_f64(Bytes& b, std::size_t at, double v) {
    const auto u = std::bit_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(u >> (8 * i));
}

std::optional<Packet> decode(const Bytes& b) { return Packet::decode(b); }

// The state whose bytes were written independently (Python's struct module) as golden_state.
State sample_state() {
    // The doubles and plain floats are exact in binary and survive the trip unchanged. The 0.5 in
    // gear and throttle and the 0.25 of flap are not whole steps of their one-byte scales, so
    // those come back slightly different.
    State s;
    s.id = 0x01020304;
    s.seq = 7;
    s.t = 12.5;
    s.lat = 47.25;
    s.lon = -122.5;
    s.elev = 1234.5;
    s.agl = 3.5;
    s.pitch = -2.25;
    s.roll = 15.0f;
    s.heading = 271.5f;
    s.on_ground = true;
    s.lights = 0x15;
    s.gear = {1, 1, 1, 0, 0, 0, 0, 0, 0, 0.5f};
    s.flap = 0.25f;
    s.throttle = {0, 1, -1, 0.5f, 0, 0, 0, 0};
    s.gs = 120.5f;
    s.vs = -500.0f;
    return s;
}

constexpr std::string_view golden_state =
    "585043560101040302010700000000000000000029400000000000a047400000000000a05ec000000000004a934000006040"
    "000010c00000704100c087430115ffffff000000000000804000000000007ffe00bf7f7f7f7f000000f1420000fac3";

// Gives entries that differ with i, so a lost or swapped one shows up in a comparison. The values
// are exact in their types and lat stays between 10 and 49 for the i used here (0 to 39), so the
// decoder has no reason to drop one.
MissileEntry missile(int i) {
    MissileEntry m;
    m.lat = 10.0 + i;
    m.lon = -20.0 - i;
    m.elev = 3000.0 + i;
    m.ve = 1.5f * static_cast<float>(i);
    m.vn = -2.0f;
    m.vu = 0.25f;
    m.slot = static_cast<std::uint8_t>(i % 25);
    m.kind = static_cast<std::uint8_t>(200 + i % 50);
    m.mode = static_cast<std::uint8_t>(1 + i % 2);
    return m;
}

TEST(PacketLayout, GoldenBytesOfEachKind) {
    EXPECT_EQ(Packet{sample_state()}.encode(), from_hex(golden_state));
    // The extra parentheses are for the preprocessor, which would split the macro argument at the
    // commas inside the braces. The three integers take 4 bytes each, then comes one byte and the
    // float: 6 + 12 + 1 + 4 = 23 bytes.
    EXPECT_EQ((Packet{Hit{9, 0xDEADBEEF, 42, 0, 12.5f}}.encode()),
              from_hex("58504356010409000000efbeadde2a0000000000004841"));
    // Each string follows its own 16-bit byte count: 0300 then 414243 for "ABC". 120001 is 0x1D4C1
    // and travels as c1d40100.
    EXPECT_EQ((Packet{Hello{"ABC", "x/", 5, 120001, 5.5f}}.encode()),
              from_hex("5850435601020500000003004142430200782fc1d401000000b040"));
    EXPECT_EQ(Packet{Bye{0xA1B2C3D4}}.encode(), from_hex("585043560103d4c3b2a1"));
}

TEST(PacketLayout, GoldenStateDecodesToItsFields) {
    auto p = decode(from_hex(golden_state));
    // Stops the test here on failure, since the next line dereferences p.
    ASSERT_TRUE(p);
    const State& s = std::get<State>(p->body);
    State want = sample_state();
    want.flap = 64.0f / 255.0f;  // 0.25 travels as byte 64
    // 0.5 * 255 = 127.5, which is sent as 128.
    want.gear[9] = 128.0f / 255.0f;
    // The signed scale sends (0.5 + 1) * 127 = 190.5 as 191, and reading undoes it as 191 / 127 -
    // 1, about 0.504.
    want.throttle[3] = 191.0f / 127.0f - 1.0f;
    EXPECT_EQ(s, want);
}

TEST(PacketLayout, Sizes) {
    State s = sample_state();
    // 88 bytes of header and fixed fields, 1 byte of missile count and two 4-byte speeds.
    EXPECT_EQ(Packet{s}.encode().size(), 97u);

    for (int i = 0; i < 32; ++i) s.missiles.push_back(missile(i));
    // An entry takes 39 bytes: 97 + 32 * 39 = 1345.
    EXPECT_EQ(Packet{s}.encode().size(), 1345u);

    // More than 32 are cut, keeping the first ones.
    State over = s;
    for (int i = 32; i < 40; ++i) over.missiles.push_back(missile(i));
    const Bytes bytes = Packet{over}.encode();
    EXPECT_EQ(bytes.size(), 1345u);
    EXPECT_EQ(bytes, Packet{s}.encode());
    EXPECT_EQ(std::get<State>(decode(bytes)->body).missiles, s.missiles);

    State quiet = sample_state();
    quiet.vs.reset();  // speeds travel only as a pair
    // With vs gone, gs is left out as well: 97 - 8 = 89.
    EXPECT_EQ(Packet{quiet}.encode().size(), 89u);

    EXPECT_EQ(Packet{Bye{1}}.encode().size(), 10u);
    EXPECT_EQ(Packet{Hit{}}.encode().size(), 23u);
    EXPECT_EQ(Packet{Hello{}}.encode().size(), 22u);
}

TEST(PacketLayout, HelloStringsAreCutTo1000Bytes) {
    Hello h{std::string(1500, 'c'), std::string(1200, 'a'), 3, 12, 4.0f};
    const Bytes bytes = Packet{h}.encode();
    // An empty Hello takes 22 bytes, so two strings cut to 1000 bytes each make 2022.
    EXPECT_EQ(bytes.size(), packet_limits::longest_packet);
    auto p = decode(bytes);
    ASSERT_TRUE(p);
    const Hello& got = std::get<Hello>(p->body);
    EXPECT_EQ(got.cs, std::string(1000, 'c'));
    EXPECT_EQ(got.acf, std::string(1000, 'a'));
    EXPECT_EQ(got.build, 12u);

    // A cut inside a multi-byte character arrives repaired.
    std::string euro;
    for (int i = 0; i < 400; ++i) euro += "\xE2\x82\xAC";  // 1200 bytes, characters of 3 bytes
    const Hello cut = std::get<Hello>(decode(Packet{Hello{euro, "", 1, 1, 0}}.encode())->body);
    std::string want;
    // 333 whole characters fill 999 bytes. Byte 1000 is the lone first byte of the next character,
    // which the decoder turns into U+FFFD (EF BF BD).
    for (int i = 0; i < 333; ++i) want += "\xE2\x82\xAC";
    want += "\xEF\xBF\xBD";
    EXPECT_EQ(cut.cs, want);
}

TEST(PacketRoundTrip, EveryKind) {
    State s = sample_state();
    s.flap = 0.6f;  // not a whole byte: compared after one trip through the wire
    for (int i = 0; i < 5; ++i) s.missiles.push_back(missile(i));
    // The first trip rounds the ratios to whole bytes, so the result is compared with s in its
    // missiles alone. Later trips must change nothing: gear 0.5 arrives as 128/255, which encodes
    // to 128 again.
    State once = std::get<State>(decode(Packet{s}.encode())->body);
    EXPECT_EQ(once.missiles, s.missiles);
    EXPECT_EQ(std::get<State>(decode(Packet{once}.encode())->body), once);

    for (const Packet& p : {Packet{Hello{"N123 \xC3\xA9", "Aircraft/A/b.acf", 77, 120105, 17.5f}},
                            Packet{Bye{0xFFFFFFFF}}, Packet{Hit{3, 4, 5, 1, 0.0f}}}) {
        auto back = decode(p.encode());
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, p);
    }
}

// Ratio bytes: the value, the byte on the wire at offset 74 (flap), and the value read back.
TEST(PacketRatios, EncodeAndDecode) {
    struct Case {
        float value;
        std::uint8_t byte;
        float back;
    };
    // The unsigned scale is value * 255, with values outside 0 to 1 clamped. NaN has to be given a
    // byte of its own, 0, since converting it to an integer is undefined in C++.
    const Case cases[] = {
        {1.2f, 255, 1.0f}, {1.0f, 255, 1.0f}, {-0.3f, 0, 0.0f}, {0.0f, 0, 0.0f},
        {0.5f, 128, 128.0f / 255.0f},  // 127.5 rounds away from zero
        {nanf, 0, 0.0f},   {std::numeric_limits<float>::infinity(), 255, 1.0f},
    };
    for (const Case& c : cases) {
        State s;
        s.flap = c.value;
        const Bytes b = Packet{s}.encode();
        EXPECT_EQ(b[74], c.byte) << c.value;
        // Compared without a tolerance, so the decoder must produce the very float that the
        // table's division gives.
        EXPECT_EQ(std::get<State>(decode(b)->body).flap, c.back) << c.value;
    }
}

// Signed ratio bytes: throttle 0 at offset 80.
TEST(PacketRatios, SignedEncodeAndDecode) {
    struct Case {
        float value;
        std::uint8_t byte;
        float back;
    };
    // The signed scale is (value + 1) * 127, which puts 0 exactly on byte 127 and 1 on byte 254. A
    // scale up to 255 would have its middle at 127.5 and could not carry an idle throttle exactly.
    const Case cases[] = {
        {0.0f, 127, 0.0f},  {-1.0f, 0, -1.0f}, {1.0f, 254, 1.0f}, {1.5f, 254, 1.0f},
        {-7.0f, 0, -1.0f},  {nanf, 0, -1.0f},
        {-0.5f, 64, 64.0f / 127.0f - 1.0f},  // 63.5 rounds away from zero
    };
    for (const Case& c : cases) {
        State s;
        s.throttle[0] = c.value;
        const Bytes b = Packet{s}.encode();
        EXPECT_EQ(b[80], c.byte) << c.value;
        EXPECT_EQ(std::get<State>(decode(b)->body).throttle[0], c.back) << c.value;
    }
}

// Every byte read back re-encodes to itself, so relaying a state loses nothing more.
TEST(PacketRatios, EveryByteSurvivesAnotherTrip) {
    // A default State serves as carrier; offsets 74 and 80 hold one-byte ratios, so whatever is
    // put there the packet stays decodable and the result can be dereferenced unchecked.
    Bytes b = Packet{State{}}.encode();
    for (int v = 0; v < 256; ++v) {
        b[74] = static_cast<std::uint8_t>(v);
        b[80] = static_cast<std::uint8_t>(v);
        const Bytes again = Packet{*decode(b)}.encode();
        EXPECT_EQ(again[74], v);
        // For 255 the value read is 255 / 127 - 1, about 1.008.
        EXPECT_EQ(again[80], v == 255 ? 254 : v);  // 255 reads as just over 1 and is clamped
    }
}

// A valid State with one missile entry and speeds: header 88, count at 88, entry 89..127,
// gs at 128, vs at 132; 136 bytes.
Bytes state_with_missile() {
    State s = sample_state();
    s.missiles.push_back(missile(1));
    return Packet{s}.encode();
}

// Takes a copy, so the caller's packet can be reused for the next case. A length beyond the end
// would pad with zeros.
Bytes truncated(Bytes b, std::size_t n) {
    b.resize(n);
    return b;
}

// Applies one change to a copy, which lets a table row hold a whole damaged packet as a single
// expression.
template <class F>
Bytes edited(Bytes b, F f) {
    f(b);
    return b;
}

TEST(PacketDecode, RejectsAndTolerates) {
    const Bytes state = Packet{sample_state()}.encode();
    const Bytes one = state_with_missile();
    // Offsets in this packet: id 6, cs count 10, cs 12, acf count 14, acf 16, build 17, half_span
    // 21. They hold for these two string lengths and no others.
    const Bytes hello = Packet{Hello{"AB", "c", 5, 6, 7.0f}}.encode();  // 6+4+2+2+2+1+4+4 = 25
    const Bytes hit = Packet{Hit{1, 2, 3, 0, 5.0f}}.encode();
    // Returns a copy of the State and throws if the packet is of another kind. The checks capture
    // it by reference, so it must outlive the loop below.
    const auto st = [](const Packet& p) { return std::get<State>(p.body); };

    struct Case {
        const char* name;
        Bytes bytes;
        std::function<bool(const Packet&)> check;  // empty: must be rejected
    };
    // State offsets used here: t 14, lat 22, lon 30, elev 38, agl 46, pitch 50, roll 54, heading
    // 58, on_ground 62, count 88, then gs 89 and vs 93 if there are no entries. Bad fixed fields
    // reject the packet, a bad entry loses just itself, and bad or missing speeds lose the pair. A
    // count that promises more than is there rejects: two entries need 89 + 78 = 167 bytes, and
    // the edited packet has 136.
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"header only", truncated(state, 5), {}},
        {"bad magic", edited(state, [](Bytes& b) { b[3] = 'W'; }), {}},
        {"version 2", edited(state, [](Bytes& b) { b[4] = 2; }), {}},
        {"kind 0", edited(state, [](Bytes& b) { b[5] = 0; }), {}},
        {"kind 5", edited(state, [](Bytes& b) { b[5] = 5; }), {}},

        {"state 87 bytes", truncated(state, 87), {}},
        {"state 88 bytes", truncated(state, 88),
         [&](const Packet& p) { return st(p).missiles.empty() && !st(p).gs && !st(p).vs && st(p).id == 0x01020304; }},
        {"state 89 bytes, count 0", truncated(state, 89),
         [&](const Packet& p) { return st(p).missiles.empty() && !st(p).gs && !st(p).vs; }},
        {"second entry cut short",
         edited(one, [](Bytes& b) { b[88] = 2; }), {}},
        {"count 255 without entries", edited(state, [](Bytes& b) { b[88] = 255; }), {}},
        {"entry lat 91 dropped", edited(one, [](Bytes& b) { put_f64(b, 89 + 3, 91.0); }),
         [&](const Packet& p) { return st(p).missiles.empty() && st(p).gs == 120.5f; }},
        {"entry lon infinite dropped", edited(one, [](Bytes& b) { put_f64(b, 89 + 11, inf); }),
         [&](const Packet& p) { return st(p).missiles.empty(); }},
        {"entry vu NaN dropped", edited(one, [](Bytes& b) { put_f32(b, 89 + 35, nanf); }),
         [&](const Packet& p) { return st(p).missiles.empty(); }},
        {"entry kept", one, [&](const Packet& p) { return st(p).missiles == std::vector{missile(1)}; }},
        {"4 bytes after entries", truncated(one, 132),
         [&](const Packet& p) { return st(p).missiles.size() == 1 && !st(p).gs && !st(p).vs; }},
        {"gs NaN", edited(state, [](Bytes& b) { put_f32(b, 89, nanf); }),
         [&](const Packet& p) { return !st(p).gs && !st(p).vs; }},
        {"vs infinite", edited(state, [](Bytes& b) { put_f32(b, 93, std::numeric_limits<float>::infinity()); }),
         [&](const Packet& p) { return !st(p).gs && !st(p).vs; }},
        {"trailing bytes ignored", edited(state, [](Bytes& b) { b.insert(b.end(), {1, 2, 3}); }),
         [&](const Packet& p) { return st(p) == st(*decode(Packet{sample_state()}.encode())); }},
        {"on_ground any non-zero", edited(state, [](Bytes& b) { b[62] = 0x80; }),
         [&](const Packet& p) { return st(p).on_ground; }},
        {"lat 90", edited(state, [](Bytes& b) { put_f64(b, 22, 90.0); }),
         [&](const Packet& p) { return st(p).lat == 90.0; }},
        {"lat -90", edited(state, [](Bytes& b) { put_f64(b, 22, -90.0); }),
         [&](const Packet& p) { return st(p).lat == -90.0; }},
        {"lat above 90", edited(state, [](Bytes& b) { put_f64(b, 22, std::nextafter(90.0, 91.0)); }), {}},
        {"lon -360", edited(state, [](Bytes& b) { put_f64(b, 30, -360.0); }),
         [&](const Packet& p) { return st(p).lon == -360.0; }},
        {"lon -361", edited(state, [](Bytes& b) { put_f64(b, 30, -361.0); }), {}},
        {"t infinite", edited(state, [](Bytes& b) { put_f64(b, 14, inf); }), {}},
        {"elev NaN", edited(state, [](Bytes& b) { put_f64(b, 38, std::nan("")); }), {}},
        {"agl NaN", edited(state, [](Bytes& b) { put_f32(b, 46, nanf); }), {}},
        {"pitch infinite", edited(state, [](Bytes& b) { put_f32(b, 50, -std::numeric_limits<float>::infinity()); }), {}},
        {"roll NaN", edited(state, [](Bytes& b) { put_f32(b, 54, nanf); }), {}},
        {"heading NaN", edited(state, [](Bytes& b) { put_f32(b, 58, nanf); }), {}},
        {"bad fixed field with missiles", edited(one, [](Bytes& b) { put_f32(b, 58, nanf); }), {}},

        {"hello 9 bytes", truncated(hello, 9), {}},
        {"hello without acf count", truncated(hello, 14), {}},
        {"hello cs count too long", edited(hello, [](Bytes& b) { put_u16(b, 10, 200); }), {}},
        {"hello without build", truncated(hello, 20), {}},
        {"hello ends after build", truncated(hello, 21),
         [](const Packet& p) { return std::get<Hello>(p.body) == Hello{"AB", "c", 5, 6, 0.0f}; }},
        {"hello shortest", from_hex("585043560102" "01000000" "0000" "0000" "02000000"),
         [](const Packet& p) { return std::get<Hello>(p.body) == Hello{"", "", 1, 2, 0.0f}; }},
        {"hello half_span infinite",
         edited(hello, [](Bytes& b) { put_f32(b, 21, std::numeric_limits<float>::infinity()); }),
         [](const Packet& p) { return std::get<Hello>(p.body).half_span == 0.0f; }},
        {"hello half_span NaN", edited(hello, [](Bytes& b) { put_f32(b, 21, nanf); }),
         [](const Packet& p) { return std::get<Hello>(p.body).half_span == 0.0f; }},
        {"hello invalid utf-8", edited(hello, [](Bytes& b) { b[12] = 0xFF; }),
         [](const Packet& p) { return std::get<Hello>(p.body).cs == "\xEF\xBF\xBD" "B"; }},
        {"hello trailing bytes", edited(hello, [](Bytes& b) { b.push_back(9); }),
         [](const Packet& p) { return std::get<Hello>(p.body) == Hello{"AB", "c", 5, 6, 7.0f}; }},

        {"bye 10 bytes", Packet{Bye{77}}.encode(), [](const Packet& p) { return std::get<Bye>(p.body).id == 77; }},
        {"bye 9 bytes", truncated(Packet{Bye{77}}.encode(), 9), {}},

        {"hit 22 bytes", truncated(hit, 22), {}},
        {"hit dist infinite", edited(hit, [](Bytes& b) { put_f32(b, 19, std::numeric_limits<float>::infinity()); }), {}},
        {"hit dist NaN", edited(hit, [](Bytes& b) { put_f32(b, 19, nanf); }), {}},
        {"hit unknown cause kept", edited(hit, [](Bytes& b) { b[18] = 9; }),
         [](const Packet& p) { return std::get<Hit>(p.body) == Hit{1, 2, 3, 9, 5.0f}; }},
    };
    for (const Case& c : cases) {
        const auto p = Packet::decode(c.bytes);
        // An empty std::function tests as false, which marks the rows that must be rejected.
        if (!c.check) {
            EXPECT_FALSE(p) << c.name;
        } else {
            // Leaves the whole test on failure, so later rows are not tried; the next line needs a
            // value in p.
            ASSERT_TRUE(p) << c.name;
            EXPECT_TRUE(c.check(*p)) << c.name;
        }
    }
}

// The return-path probes: their bytes, and that they are never packets, so a copy that knows
// only the packets drops them as it drops any unknown kind.
TEST(Probe, GoldenBytesRoundTripAndNeverAPacket) {
    // The numbers are chosen so that their little-endian bytes run 01 to 0c on the wire, which
    // makes a swapped byte or field easy to see.
    const Probe challenge{Probe::Kind::challenge, 0x04030201u, 0x0c0b0a0908070605ull};
    const Bytes bytes = challenge.encode();
    EXPECT_EQ(bytes, from_hex("5850435601050102030405060708090a0b0c"));
    // Compares an optional with a Probe, so a failed decode counts as unequal.
    EXPECT_EQ(Probe::decode(bytes), challenge);
    EXPECT_FALSE(Packet::decode(bytes));
    Probe echo = challenge;
    echo.kind = Probe::Kind::echo;
    // Byte 5 holds the kind, in the same place as in a packet; 5 and 6 are the probes' values, and
    // Packet::decode must refuse both.
    EXPECT_EQ(echo.encode()[5], 6);
    EXPECT_EQ(Probe::decode(echo.encode()), echo);
    EXPECT_FALSE(Packet::decode(echo.encode()));

    Bytes longer = bytes;
    longer.push_back(0xff);
    EXPECT_EQ(Probe::decode(longer), challenge) << "bytes after it are ignored";
    EXPECT_FALSE(Probe::decode(truncated(bytes, Probe::size - 1)));
    EXPECT_FALSE(Probe::decode(edited(bytes, [](Bytes& b) { b[5] = 7; })));
    EXPECT_FALSE(Probe::decode(edited(bytes, [](Bytes& b) { b[4] = 2; })));
    EXPECT_FALSE(Probe::decode(edited(bytes, [](Bytes& b) { b[0] = 'Y'; })));
    // A Bye starts with the same magic and version, so the refusal has to work in this direction
    // too.
    EXPECT_FALSE(Probe::decode(Packet{Bye{7}}.encode()));
    // Nothing that may draw a challenge is shorter than one.
    EXPECT_LE(Probe::size, Packet{Hello{}}.encode().size());
}

}  // namespace
}  // namespace corvane
