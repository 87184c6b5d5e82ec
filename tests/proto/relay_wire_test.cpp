/*
 * Runs text builders against their parsers, so that both ends of the relay agree on sender ids,
 * hello messages and connection queries, and checks the distance function they share. Builder
 * output is also compared with literal text, because a builder and its parser could change
 * together and still agree. Failed parsing shows as an empty optional or, for queries, as an error
 * string compared word for word.
 */
#include "proto/relay_wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numbers>
#include <string>

namespace corvane {
namespace {

TEST(RelayId, BuilderAndParserAgree) {
    // Small ids prove the zero padding: the prefix and eight digits make 11 characters for 0x1 as
    // well.
    for (const std::uint32_t id : {0x1u, 0xabcdu, 0x0badf00du, 0xffffffffu}) {
        const std::string text = relay_id(id);
        EXPECT_EQ(text.size(), 11u);
        EXPECT_EQ(parse_relay_id(text), id) << text;
    }
    EXPECT_EQ(relay_id(0xabcd), "xpc0000abcd");
    for (const char* bad : {"", "xpc00000000", "xpc0000ABCD", "xpc0000abc", "xpc0000abcde", "XPC0000abcd", "xpc-000abcd"})
        EXPECT_EQ(parse_relay_id(bad), std::nullopt) << bad;
}

TEST(HelloText, BuilderAndParserAgree) {
    const std::string callsigns[] = {"", "N123", "Red \"Baron\" \\1", "tab\tline\nend\r", "\x01\x1f ctl",
                                     "\xc3\xa9t\xc3\xa9 \xf0\x9f\x93\xa1"};
    for (const std::string& cs : callsigns) EXPECT_EQ(hello_callsign(hello_text(cs)), cs) << hello_text(cs);
    EXPECT_EQ(hello_text("Red \"Baron\" \\1"), R"({"t":"hello","cs":"Red \"Baron\" \\1"})");
    EXPECT_EQ(hello_text("a\"b\\c\nd\x01" "\xc3\xa9"), "{\"t\":\"hello\",\"cs\":\"a\\\"b\\\\c\\nd\\u0001\xc3\xa9\"}");
    // What the relay may add after the callsign is not part of it.
    EXPECT_EQ(hello_callsign(R"({"t":"hello","cs":"A\"B","n":1})"), "A\"B");
    const char* not_hello[] = {R"({"t":"other"})", R"({"t": "hello","cs":"X"})", R"({"t":"hello","cs":"open)",
                               R"({"t":"hello","cs":"ends\)", R"({"t":"hello","cs":"\u00"})", R"({"t":"hello","cs":"\u00zz"})"};
    for (const char* text : not_hello) EXPECT_EQ(hello_callsign(text), std::nullopt) << text;
    EXPECT_EQ(hello_callsign(R"({"t":"hello","cs":"\u00e9\ud800\/"})"), "\xc3\xa9\xef\xbf\xbd/");
}

TEST(TrafficQuery, BuilderAndParserAgree) {
    EXPECT_EQ(traffic_query(relay_id(0xabcd), true, "ORB-AAAA-BBBB-CCCC"),
              "id=xpc0000abcd&view=0&sim=1&key=ORB-AAAA-BBBB-CCCC");
    for (const bool sim : {false, true}) {
        for (const char* key : {"", "ORB-AAAA-BBBB-CCCC"}) {
            const auto parsed = parse_traffic_query(traffic_query(relay_id(0x0badf00d), sim, key));
            ASSERT_TRUE(parsed.ok()) << parsed.error();
            EXPECT_EQ(parsed->sender_id, 0x0badf00du);
            EXPECT_EQ(parsed->sim, sim);
            EXPECT_EQ(parsed->key, key);
        }
    }
    // A missing sim gives the same error as sim=2, so it has no default, unlike key and targets.
    // In the escapes, %G1 is not hex and %4 lacks a digit.
    const std::pair<const char*, const char*> refused[] = {
        {"view=0&sim=1&key=K", "no id"},
        {"id=xpc0000000&sim=1", "bad id"},     // 7 digits
        {"id=xpc000000001&sim=1", "bad id"},   // 9 digits
        {"id=xpc00C0FFEE&sim=1", "bad id"},    // upper case
        {"id=abc00c0ffee&sim=1", "bad id"},
        {"id=xpc00000000&sim=1", "bad id"},    // zero is no sender id
        {"id=xpc0000000g&sim=1", "bad id"},
        {"id=xpc0000abcd&sim=2", "bad sim"},
        {"id=xpc0000abcd", "bad sim"},
        {"id=xpc0000abcd&sim=1&key=%G1", "bad query"},
        {"id=xpc0000abcd&sim=1&key=%4", "bad query"},
        {"id=xpc0000abcd&sim=1&targets=", "bad targets"},
        {"id=xpc0000abcd&sim=1&targets=-1", "bad targets"},
        {"id=xpc0000abcd&sim=1&targets=63x", "bad targets"},
    };
    for (const auto& [query, error] : refused) {
        const auto parsed = parse_traffic_query(query);
        ASSERT_FALSE(parsed.ok()) << query;
        EXPECT_EQ(parsed.error(), error) << query;
    }
    // Escapes are decoded and the first of repeated names wins.
    const auto escaped = parse_traffic_query("id=xpc%30000abcd&sim=0&sim=1&key=a%2Bb");
    // %30 is the digit 0, so the id is valid only if names and values are split and decoded before
    // it is checked.
    ASSERT_TRUE(escaped.ok());
    EXPECT_FALSE(escaped->sim);
    EXPECT_EQ(escaped->key, "a+b");
    // In any order, escapes in the key, no key at all.
    const auto reordered = parse_traffic_query("sim=0&key=ORB%2DA%20B&id=xpcffffffff");
    ASSERT_TRUE(reordered.ok());
    EXPECT_EQ(reordered->sender_id, 0xffffffffu);
    EXPECT_EQ(reordered->key, "ORB-A B");
    const auto no_key = parse_traffic_query("id=xpc00000001&sim=1");
    ASSERT_TRUE(no_key.ok());
    EXPECT_EQ(no_key->key, "");
    EXPECT_EQ(no_key->targets, relay_neighbours);
}

// Asking for more targets: the builder adds the parameter only above the 19, a relay takes the
// count within its limits, and names it does not know change nothing.
TEST(TrafficQuery, TargetsWithinTheLimitsAndUnknownNamesIgnored) {
    EXPECT_EQ(traffic_query(relay_id(0xabcd), true, "K", relay_neighbours), "id=xpc0000abcd&view=0&sim=1&key=K");
    EXPECT_EQ(traffic_query(relay_id(0xabcd), true, "K", relay_targets), "id=xpc0000abcd&view=0&sim=1&key=K&targets=63");
    EXPECT_EQ(traffic_query(relay_id(0xabcd), true, "K", 500), "id=xpc0000abcd&view=0&sim=1&key=K&targets=63");
    // A well-formed count is bounded, not refused: 5 rises to relay_neighbours, 64 falls to 63,
    // and a number too long for 64 bits also ends at 63 instead of wrapping. Of two counts the
    // first wins, and a bare name such as x is skipped.
    const std::pair<const char*, std::size_t> cases[] = {
        {"", relay_neighbours},       {"&targets=63", 63},         {"&targets=40", 40},
        {"&targets=5", relay_neighbours}, {"&targets=64", 63},     {"&targets=99999999999999999999999", 63},
        {"&targets=63&targets=20", 63}, {"&future=1&targets=30&x", 30},
    };
    for (const auto& [extra, targets] : cases) {
        const auto parsed = parse_traffic_query(std::string("id=xpc0000abcd&sim=1&key=K") + extra);
        ASSERT_TRUE(parsed.ok()) << extra << ": " << parsed.error();
        EXPECT_EQ(parsed->targets, targets) << extra;
        EXPECT_EQ(parsed->key, "K") << extra;
    }
}

TEST(GreatCircle, OneEarthForBothSides) {
    EXPECT_NEAR(great_circle_m(47.0, 8.0, 48.0, 8.0) / nautical_mile_m, 60.04, 0.01);  // a degree of latitude
    // Opposite points of the equator are half a circumference apart, the longest distance there
    // is.
    EXPECT_NEAR(great_circle_m(0.0, 0.0, 0.0, 180.0), earth_radius_m * std::numbers::pi, 1e-3);
    EXPECT_DOUBLE_EQ(great_circle_m(47.0, 8.0, 47.0, 8.0), 0.0);
    // Across the 180th meridian the longitudes differ by 359 degrees as numbers but by 1 on the
    // globe, so the result must match the same step across longitude 0.
    EXPECT_NEAR(great_circle_m(10.0, 179.5, 10.0, -179.5), great_circle_m(10.0, -0.5, 10.0, 0.5), 1e-6);
}

}  // namespace
}  // namespace corvane
