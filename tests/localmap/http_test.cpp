// The local map's HTTP rules without sockets: head reading, origin rule, query decoding, live JSON.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "localmap/live_json.h"
#include "localmap/map_http.h"

namespace corvane::localmap {
namespace {

using Step = HeadParser::Step;

TEST(MapOrigin, TheSiteItsSubDomainsAndPlainLocalPagesOnly) {
    const struct {
        const char* origin;
        bool allowed;
    } cases[] = {
        {"https://orbalan.net", true},
        {"https://map.orbalan.net", true},
        {"https://a.b.orbalan.net", true},
        {"http://localhost", true},
        {"http://localhost:5173", true},
        {"http://127.0.0.1", true},
        {"http://127.0.0.1:8080", true},
        {"http://orbalan.net", false},             // not https
        {"https://orbalan.net.evil.example", false},
        {"https://evilorbalan.net", false},        // no dot before the site
        {"https://ORBALAN.NET", false},            // byte for byte
        {"https://localhost", false},
        {"http://localhost8080", false},
        {"http://localhost.evil.example", false},
        {"http://127.0.0.2:8080", false},
        {"http://127.0.0.10", false},
        {"null", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(origin_allowed(c.origin), c.allowed) << c.origin;
}

TEST(MapQuery, DecodesTheFirstParameterOfTheName) {
    const struct {
        const char* query;
        const char* name;
        std::optional<std::string> value;
    } cases[] = {
        {"share=1&key=abc", "key", "abc"},
        {"key=a%2Bb+c", "key", "a+b c"},            // %2B is a plus sign, "+" a space
        {"key=%4f%52%42", "key", "ORB"},            // either case of hexadecimal digits
        {"key=100%&x=%g1%2", "key", "100%"},        // a lone "%" stays
        {"key=%zz%2", "key", "%zz%2"},
        {"key", "key", ""},                          // no "=": the empty value
        {"key=&key=second", "key", ""},              // the first one wins
        {"k%65y=1", "key", std::nullopt},            // names are not decoded
        {"KEY=1", "key", std::nullopt},
        {"", "key", std::nullopt},
        {"key=a=b", "key", "a=b"},
        {"key=%FF%41", "key", "\xEF\xBF\xBD" "A"},   // invalid UTF-8 replaced
        {"&&key=x&", "key", "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(query_param(c.query, c.name), c.value) << c.query;
}

TEST(MapQuery, ShareIsTrueOnlyForOneAndAbsentWhenMissing) {
    EXPECT_EQ(map_request("share=1").share, true);
    EXPECT_EQ(map_request("share=true").share, false);
    EXPECT_EQ(map_request("share=").share, false);
    EXPECT_EQ(map_request("share").share, false);
    EXPECT_EQ(map_request("key=x").share, std::nullopt);
    EXPECT_EQ(map_request("share=1&key=orb-aaaa").key, "orb-aaaa");
    EXPECT_EQ(map_request("share=1").key, std::nullopt);
}

TEST(MapQuery, KeyCandidateKeepsDashesLettersAndDigitsUpTo24) {
    EXPECT_EQ(key_candidate("  orb-abcd-1234-wxyz \n"), "orb-abcd-1234-wxyz");
    EXPECT_EQ(key_candidate("<ORB+ABCD_1234.WXYZ>"), "ORBABCD1234WXYZ");
    EXPECT_EQ(key_candidate("\xC3\xA9" "ab"), "ab");
    EXPECT_EQ(key_candidate(std::string(30, 'A') + "B"), std::string(24, 'A'));
}

Step feed_all(HeadParser& parser, std::string_view bytes) { return parser.feed(bytes); }

TEST(MapHead, RequestLineAndOrigin) {
    HeadParser p;
    ASSERT_EQ(feed_all(p, "POST  /config?share=1&key=x HTTP/1.1\r\nHost: 127.0.0.1\r\norigin:  http://localhost:5173 \r\n"
                          "ORIGIN: https://orbalan.net\r\nOrigin : http://evil\r\nX-Origin: http://evil\r\n\r\nbody"),
              Step::done);
    EXPECT_EQ(p.head().method, "POST");
    EXPECT_EQ(p.head().path, "/config");
    EXPECT_EQ(p.head().query, "share=1&key=x");
    EXPECT_EQ(p.head().origin, "https://orbalan.net");  // the later line wins; "Origin :" is another header
    EXPECT_EQ(route(p.head()), Route::config);
}

TEST(MapHead, LinesArriveInPiecesAndTheHeadEndsWithTheStream) {
    HeadParser p;
    for (char c : std::string_view("GET /stream?x=1 HTTP/1.1\r\nOrigin: null\r")) ASSERT_EQ(p.feed({&c, 1}), Step::more);
    EXPECT_EQ(p.end_of_stream(), Step::done);
    EXPECT_EQ(p.head().path, "/stream");
    EXPECT_EQ(p.head().origin, "null");

    HeadParser cut;  // a request line without a line feed before the end still counts
    ASSERT_EQ(cut.feed("GET /state"), Step::more);
    EXPECT_EQ(cut.end_of_stream(), Step::done);
    EXPECT_EQ(route(cut.head()), Route::state);

    HeadParser silent;
    EXPECT_EQ(silent.end_of_stream(), Step::refuse);
    EXPECT_EQ(silent.timed_out(), Step::refuse);

    HeadParser half;  // time runs out in the headers: the request is still answered
    ASSERT_EQ(half.feed("GET /state HTTP/1.1\r\nHost: x"), Step::more);
    EXPECT_EQ(half.timed_out(), Step::done);
}

TEST(MapHead, BadOrLongLines) {
    HeadParser not_utf8;
    EXPECT_EQ(not_utf8.feed("GET /st\xFF" "ate HTTP/1.1\r\n"), Step::refuse);

    HeadParser bad_header;  // ends the headers; what came before counts
    EXPECT_EQ(bad_header.feed("GET /config HTTP/1.1\r\nOrigin: http://localhost\r\nX: \xC0\r\nOrigin: https://x\r\n"),
              Step::done);
    EXPECT_EQ(bad_header.head().origin, "http://localhost");

    const std::string longest_line = "GET /" + std::string(max_line - 7, 'a') + "\r\n";
    ASSERT_EQ(longest_line.size(), max_line);
    HeadParser at_limit;
    EXPECT_EQ(at_limit.feed(longest_line + "\r\n"), Step::done);

    HeadParser over;
    EXPECT_EQ(over.feed("GET /" + std::string(max_line, 'a')), Step::refuse);
    HeadParser long_header;
    EXPECT_EQ(long_header.feed("GET / HTTP/1.1\r\nX: " + std::string(max_line, 'b') + "\r\n"), Step::refuse);
    // Many short header lines are fine; the head's time limit bounds them.
    HeadParser many;
    std::string lines = "GET /state HTTP/1.1\r\n";
    for (int i = 0; i < 2000; ++i) lines += "X: y\r\n";
    EXPECT_EQ(many.feed(lines), Step::more);
}

TEST(MapHead, Routes) {
    const struct {
        const char* head;
        Route route;
    } cases[] = {
        {"OPTIONS /config HTTP/1.1\r\n\r\n", Route::options},  // no origin check
        {"OPTIONS /anything HTTP/1.1\r\n\r\n", Route::options},
        {"GET /state HTTP/1.1\r\n\r\n", Route::state},
        {"DELETE /state?x HTTP/1.1\r\n\r\n", Route::state},
        {"GET /state/ HTTP/1.1\r\n\r\n", Route::plain},
        {"GET /State HTTP/1.1\r\n\r\n", Route::plain},
        {"GET /stream?since=3 HTTP/1.1\r\n\r\n", Route::stream},
        {"GET /config?share=1 HTTP/1.1\r\n\r\n", Route::forbidden},
        {"GET /config HTTP/1.1\r\nOrigin: https://localhost\r\n\r\n", Route::forbidden},
        {"GET /config HTTP/1.1\r\nOrigin: http://127.0.0.1:3000\r\n\r\n", Route::config},
        {"GET\r\n\r\n", Route::plain},
        {"\r\n\r\n", Route::plain},
        {"options /state HTTP/1.1\r\n\r\n", Route::state},
    };
    for (const auto& c : cases) {
        HeadParser p;
        ASSERT_EQ(p.feed(c.head), Step::done) << c.head;
        EXPECT_EQ(route(p.head()), c.route) << c.head;
    }
}

TEST(MapLive, ExactTextAndNumbers) {
    LiveFix fix;
    fix.t = 1765900000123;
    fix.lat = 47.4647;
    fix.lon = -8.5492;
    fix.alt = 432.0;
    fix.hdg = 271.5f;
    fix.gs = 51.44f;
    fix.ias = 100.0f;
    fix.vs = -500.0f;
    fix.agl = 0.1f;
    fix.id = "xpc0000abcd";
    fix.share = true;
    fix.on = false;
    EXPECT_EQ(live_json(fix),
              R"({"live":true,"sim":"xp","t":1765900000123,"lat":47.4647,"lon":-8.5492,"alt":432,"hdg":271.5,)"
              R"("gs":51.44,"ias":100,"vs":-500,"agl":0.1,"relay":{"id":"xpc0000abcd","share":true,"on":false}})");

    EXPECT_EQ(json_number(0.1f), "0.1");  // a float's own digits, not those of the double it widens to
    EXPECT_EQ(json_number(static_cast<double>(0.1f)), "0.10000000149011612");
    EXPECT_EQ(json_number(1e-7), "0.0000001");  // never an exponent
    EXPECT_EQ(json_number(1e21), "1000000000000000000000");
    EXPECT_EQ(json_number(std::numeric_limits<double>::quiet_NaN()), "0");
    EXPECT_EQ(json_number(-std::numeric_limits<float>::infinity()), "0");
}

}  // namespace
}  // namespace corvane::localmap
