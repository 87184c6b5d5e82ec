/*
 * Pins down the JSON text that describes a flight, from escaping single strings to building the
 * whole message and parsing it again. The builder is compared byte for byte, then its output is
 * fed to the parser, and last the parser gets malformed and excessive input.
 */
#include "proto/flight_meta.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(JsonEscape, QuotesAndBackslashesAreEscapedControlsDropped) {
    // The NUL case passes its length because a plain literal would end at the zero byte. One
    // literal is split before "end", since the hex escape would otherwise swallow the e.
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"C:\\acf", "C:\\\\acf"},
        {"tab\there\nand\x7f", "tabhereand"},
        {std::string("nul\0x", 5), "nulx"},
        {"c1\xc2\x85 \xc2\x9f" "end", "c1 end"},        // U+0085, U+009F dropped
        {"\xc2\xa0 \xc3\xa9 \xe2\x82\xac", "\xc2\xa0 \xc3\xa9 \xe2\x82\xac"},  // U+00A0, é, € kept
    };
    for (const auto& c : cases) EXPECT_EQ(json_escape(c.in), c.out) << c.in;
}

TEST(JsonPair, EmptyValueGivesNothing) {
    // A pair carries its own leading comma, so pairs can be joined without separators and an empty
    // one leaves no trace.
    EXPECT_EQ(json_pair("type", ""), "");
    EXPECT_EQ(json_pair("model", "Cessna \"Sky\"hawk"), R"(,"model":"Cessna \"Sky\"hawk")");
}

TEST(MetaText, ByteForByte) {
    const std::string fields = json_pair("type", "C172") + json_pair("reg", "N172SP") + json_pair("from", "LSZH");
    EXPECT_EQ(meta::meta_text("AFL123", fields, std::nullopt, false),
              R"({"t":"meta","cs":"AFL123","type":"C172","reg":"N172SP","from":"LSZH"})");
    // The callsign is written even when empty. Speed is rounded to a whole number and g to two
    // decimals: -300.4 gives -300, 1.256 gives 1.26, and 2.6 below gives 3.
    EXPECT_EQ(meta::meta_text("", "", meta::Landing{-300.4f, 1.256f, 1}, true),
              R"({"t":"meta","cs":"","ldg":{"vs":-300,"g":1.26,"b":1},"train":1})");
    EXPECT_EQ(meta::landing_part({2.6f, 1.0f, 0}), R"(,"ldg":{"vs":3,"g":1.00,"b":0})");
    EXPECT_EQ(meta::meta_text("A\"B\t", "", std::nullopt, false), R"({"t":"meta","cs":"A\"B"})");
}

TEST(ParseMeta, ReadsWhatTheBuilderWrites) {
    const std::string hash = "0123456789abcdef0123456789abcdef";
    const std::string fields = json_pair("type", "B738") + json_pair("model", "Boeing \"737\" \\ 800") +
                               json_pair("reg", "D-ABCD") + json_pair("from", "EDDF") + json_pair("to", "LSZH") +
                               json_pair("img", hash);
    // The landing values survive that rounding unchanged, so the whole struct can be compared for
    // equality.
    const auto parsed = meta::parse_meta(meta::meta_text("DLH4", fields, meta::Landing{-152.0f, 1.25f, 2}, true));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, (meta::FlightMeta{"DLH4", "B738", "Boeing \"737\" \\ 800", "D-ABCD", "EDDF", "LSZH", hash,
                                         meta::Landing{-152.0f, 1.25f, 2}, true}));
}

TEST(ParseMeta, RefusesOrBoundsHostileTexts) {
    for (const char* bad : {"", "{", R"({"t":"off"})", R"({"t":"meta")", R"({"t":"meta"} x)", R"([1,2])",
                            R"({"t":"meta","ldg":{"vs":"x"}})", R"({"t":"meta","cs":"a\q"})",
                            R"({"t":"meta","x":[[[[[[[[[[[[1]]]]]]]]]]]]})", "{\"t\":\"meta\",\"cs\":\"a\nb\"}"})
        EXPECT_FALSE(meta::parse_meta(bad)) << bad;

    const auto odd = meta::parse_meta(
        R"({ "t" : "meta", "extra": {"a":[1,true,null]}, "cs":"\u00e9\ud800", "img":"../../etc/passwd", "train":0 })");
    ASSERT_TRUE(odd);
    // The escaped letter becomes UTF-8, and the lone surrogate becomes U+FFFD. Unknown keys are
    // skipped, and an image name that is not a hash is emptied without refusing the message.
    EXPECT_EQ(odd->cs, "\xc3\xa9\xef\xbf\xbd");
    EXPECT_EQ(odd->img, "");
    EXPECT_FALSE(odd->train);

    // Control characters, escaped or raw (DEL, U+0085), never reach a listing or a page.
    const auto controls = meta::parse_meta(
        R"({"t":"meta","cs":"RED\u0007\u001b[2J1","model":"a\tb\nc)" "\x7f\xc2\x85" R"(d\u0085\u009fe","to":"\u0000"})");
    ASSERT_TRUE(controls);
    // Only the escape character itself goes; the printable rest of the sequence stays.
    EXPECT_EQ(controls->cs, "RED[2J1");
    EXPECT_EQ(controls->model, "abcde");
    EXPECT_EQ(controls->to, "");

    const auto long_model = meta::parse_meta(R"({"t":"meta","model":")" + std::string(5000, 'm') + "\"}");
    ASSERT_TRUE(long_model);
    // Too long a model is cut to the limit, not refused.
    EXPECT_EQ(long_model->model.size(), meta::max_model);
}

}  // namespace
}  // namespace corvane
