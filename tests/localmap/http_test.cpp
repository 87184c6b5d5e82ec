// The local map's HTTP rules without sockets: head reading, origin rule, query decoding, live JSON.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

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
        // The whole origin, not a prefix of it.
        {"http://localhost:3000.evil.example", false},
        {"http://127.0.0.1:80@evil.example", false},
        {"http://localhost:", false},
        {"http://localhost:123456", false},
        {"https://evil.example/.orbalan.net", false},
        {"https://evil.example:443.orbalan.net", false},
        {"https://.orbalan.net", false},
        {"null", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(origin_allowed(c.origin), c.allowed) << c.origin;
}

// A "%" is decoded only with two hexadecimal digits after it, otherwise it stays as written. The
// value starts after the first "=", so "key=a=b" gives "a=b", and empty pieces between "&" signs
// are skipped. A name without a value yields the empty string, which differs from nullopt for a
// name that is not there.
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

// Three results are kept apart: true for exactly "1", false for a share with another value or
// none, and nullopt when the parameter is missing.
TEST(MapQuery, ShareIsTrueOnlyForOneAndAbsentWhenMissing) {
    EXPECT_EQ(map_request("share=1").share, true);
    EXPECT_EQ(map_request("share=true").share, false);
    EXPECT_EQ(map_request("share=").share, false);
    EXPECT_EQ(map_request("share").share, false);
    EXPECT_EQ(map_request("key=x").share, std::nullopt);
    EXPECT_EQ(map_request("share=1&key=orb-aaaa").key, "orb-aaaa");
    EXPECT_EQ(map_request("share=1").key, std::nullopt);
}

// This only filters characters and does not judge the key: case is kept and "ab" passes, although
// it is far too short for one. The cut comes last, so dropped characters do not count towards the
// 24.
TEST(MapQuery, KeyCandidateKeepsDashesLettersAndDigitsUpTo24) {
    EXPECT_EQ(key_candidate("  orb-abcd-1234-wxyz \n"), "orb-abcd-1234-wxyz");
    EXPECT_EQ(key_candidate("<ORB+ABCD_1234.WXYZ>"), "ORBABCD1234WXYZ");
    EXPECT_EQ(key_candidate("\xC3\xA9" "ab"), "ab");
    EXPECT_EQ(key_candidate(std::string(30, 'A') + "B"), std::string(24, 'A'));
}

Step feed_all(HeadParser& parser, std::string_view bytes) { return parser.feed(bytes); }

constexpr std::uint16_t port = 49080;

// Every head passed here needs a Host line for port 49080, or the result is Route::misdirected
// whatever the path. Without read_origins only the built-in origin rule applies.
Route route_of(const RequestHead& head, const std::vector<std::string>& read_origins = {}) {
    return decide(head, port, read_origins).route;
}

TEST(MapHead, RequestLineOriginAndHost) {
    HeadParser p;
    // Two spaces after the method, header names in any case and blanks around values are all
    // accepted. The bytes after the empty line belong to the body and do not disturb a finished
    // head.
    ASSERT_EQ(feed_all(p, "POST  /config?share=1&key=x HTTP/1.1\r\nHOST:  127.0.0.1:49080 \r\norigin:  http://localhost:5173 \r\n"
                          "ORIGIN: https://orbalan.net\r\nOrigin : http://evil\r\nX-Origin: http://evil\r\n"
                          "X-Host: evil.example\r\n\r\nbody"),
              Step::done);
    EXPECT_EQ(p.head().method, "POST");
    EXPECT_EQ(p.head().path, "/config");
    EXPECT_EQ(p.head().query, "share=1&key=x");
    EXPECT_EQ(p.head().origin, "https://orbalan.net");  // the later line wins; "Origin :" is another header
    EXPECT_EQ(p.head().host, "127.0.0.1:49080");
    // "X-Host" is a header of its own and does not count as a second Host line.
    EXPECT_FALSE(p.head().several_hosts);
    EXPECT_EQ(route_of(p.head()), Route::config);
}

TEST(MapHead, LinesArriveInPiecesAndTheHeadEndsWithTheStream) {
    HeadParser p;
    // Fed byte by byte, the parser has to keep an unfinished line between calls. The text ends in
    // a carriage return without its line feed, so the Origin line is still open here.
    for (char c : std::string_view("GET /stream?x=1 HTTP/1.1\r\nOrigin: null\r")) ASSERT_EQ(p.feed({&c, 1}), Step::more);
    // The end of the stream completes the open line, and its trailing carriage return is not part
    // of the value: the origin is "null".
    EXPECT_EQ(p.end_of_stream(), Step::done);
    EXPECT_EQ(p.head().path, "/stream");
    EXPECT_EQ(p.head().origin, "null");

    HeadParser cut;  // a request line without a line feed before the end still counts
    ASSERT_EQ(cut.feed("GET /state"), Step::more);
    EXPECT_EQ(cut.end_of_stream(), Step::done);
    EXPECT_EQ(cut.head().path, "/state");

    HeadParser silent;
    // Without a single byte there is no request line to answer, so both the end of the stream and
    // a timeout refuse.
    EXPECT_EQ(silent.end_of_stream(), Step::refuse);
    EXPECT_EQ(silent.timed_out(), Step::refuse);

    HeadParser half;  // time runs out in the headers: the request is still answered
    ASSERT_EQ(half.feed("GET /state HTTP/1.1\r\nHost: x"), Step::more);
    EXPECT_EQ(half.timed_out(), Step::done);
}

TEST(MapHead, BadOrLongLines) {
    HeadParser not_utf8;
    // In the request line a byte that is not UTF-8 refuses the whole request, while in a header
    // line, as below, it merely ends the headers.
    EXPECT_EQ(not_utf8.feed("GET /st\xFF" "ate HTTP/1.1\r\n"), Step::refuse);

    HeadParser bad_header;  // ends the headers; what came before counts
    EXPECT_EQ(bad_header.feed("GET /config HTTP/1.1\r\nOrigin: http://localhost\r\nX: \xC0\r\nOrigin: https://x\r\n"),
              Step::done);
    EXPECT_EQ(bad_header.head().origin, "http://localhost");

    // "GET /" takes five bytes and the line ending two, hence max_line - 7: the limit includes the
    // line ending.
    const std::string longest_line = "GET /" + std::string(max_line - 7, 'a') + "\r\n";
    ASSERT_EQ(longest_line.size(), max_line);
    HeadParser at_limit;
    EXPECT_EQ(at_limit.feed(longest_line + "\r\n"), Step::done);

    HeadParser over;
    // No line feed has come yet. The parser refuses as soon as the open line is too long and does
    // not go on collecting until it ends.
    EXPECT_EQ(over.feed("GET /" + std::string(max_line, 'a')), Step::refuse);
    HeadParser long_header;
    EXPECT_EQ(long_header.feed("GET / HTTP/1.1\r\nX: " + std::string(max_line, 'b') + "\r\n"), Step::refuse);
    // Short header lines count against the size of the whole head.
    std::string head = "GET /state HTTP/1.1\r\n";
    while (head.size() + 8 <= max_head - 2 - 16) head += "X: yyy\r\n";
    // Fills the head up to two bytes below the limit, just the room for the empty line. "Y: " and
    // the line ending take five bytes. The loop stops with 18 to 25 bytes left below max_head, so
    // the count of z is 11 to 18 and the unsigned subtraction cannot wrap.
    head += "Y: " + std::string(max_head - 2 - head.size() - 5, 'z') + "\r\n";
    ASSERT_EQ(head.size(), max_head - 2);
    HeadParser at_head_limit;
    ASSERT_EQ(at_head_limit.feed(head), Step::more);
    EXPECT_EQ(at_head_limit.feed("\r\n"), Step::done);
    HeadParser over_head_limit;
    ASSERT_EQ(over_head_limit.feed(head), Step::more);
    // Three bytes where two fit: the head would be one byte over max_head.
    EXPECT_EQ(over_head_limit.feed("Z\r\n"), Step::refuse);
}

// The origin is judged before the method and the path, so a foreign page is forbidden even for
// OPTIONS or an unknown path. Of the methods only OPTIONS in capitals matters; "DELETE /state" and
// "options /state" are both routed as state. Paths match exactly, with case and without a closing
// slash. /config also demands an Origin, while /state and /stream answer a request that has none.
TEST(MapHead, Routes) {
    const std::vector<std::string> listed = {"https://group.example", "http://192.168.1.20:8080"};
    const struct {
        const char* head;  // the Host line is added
        Route route;
    } cases[] = {
        {"OPTIONS /config HTTP/1.1\r\n\r\n", Route::options},
        {"OPTIONS /anything HTTP/1.1\r\nOrigin: https://orbalan.net\r\n\r\n", Route::options},
        {"GET /state HTTP/1.1\r\n\r\n", Route::state},
        {"DELETE /state?x HTTP/1.1\r\n\r\n", Route::state},
        {"GET /state/ HTTP/1.1\r\n\r\n", Route::plain},
        {"GET /State HTTP/1.1\r\n\r\n", Route::plain},
        {"GET /stream?since=3 HTTP/1.1\r\n\r\n", Route::stream},
        {"GET /config?share=1 HTTP/1.1\r\n\r\n", Route::forbidden},
        {"GET /config HTTP/1.1\r\nOrigin: https://localhost\r\n\r\n", Route::forbidden},
        {"GET /config HTTP/1.1\r\nOrigin: http://127.0.0.1:3000\r\n\r\n", Route::config},
        {"GET\r\n\r\n", Route::plain},
        {"options /state HTTP/1.1\r\n\r\n", Route::state},
        // A page of any other origin gets nothing at all.
        {"GET /state HTTP/1.1\r\nOrigin: https://evil.example\r\n\r\n", Route::forbidden},
        {"GET /stream HTTP/1.1\r\nOrigin: null\r\n\r\n", Route::forbidden},
        {"OPTIONS /state HTTP/1.1\r\nOrigin: https://evil.example\r\n\r\n", Route::forbidden},
        {"GET / HTTP/1.1\r\nOrigin: https://evil.example\r\n\r\n", Route::forbidden},
        // The pilot's listed pages read, but never hand anything over.
        {"GET /stream HTTP/1.1\r\nOrigin: https://group.example\r\n\r\n", Route::stream},
        {"GET /state HTTP/1.1\r\nOrigin: http://192.168.1.20:8080\r\n\r\n", Route::state},
        {"GET /config?share=1 HTTP/1.1\r\nOrigin: https://group.example\r\n\r\n", Route::forbidden},
        {"GET /state HTTP/1.1\r\nOrigin: https://group.example.evil\r\n\r\n", Route::forbidden},
    };
    for (const auto& c : cases) {
        const std::string text = c.head;
        // The + 2 steps over the line ending, so the Host line can be put in directly behind the
        // request line. For "GET\r\n\r\n" the find gives 3 and the cut is at 5.
        const std::size_t first_line = text.find("\r\n") + 2;
        HeadParser p;
        ASSERT_EQ(p.feed(text.substr(0, first_line) + "Host: 127.0.0.1:49080\r\n" + text.substr(first_line)),
                  Step::done)
            << c.head;
        EXPECT_EQ(route_of(p.head(), listed), c.route) << c.head;
    }
}

// The Origin is the allowed site in all the cases, so the Host alone decides. Its name is compared
// without regard to case and its port must be that of the server. Two Host lines are turned away
// even when they are identical.
TEST(MapHead, OnlyRequestsForThisServerByNameAndPortAreAnswered) {
    const struct {
        const char* host_lines;
        bool answered;
    } cases[] = {
        {"Host: 127.0.0.1:49080\r\n", true},
        {"Host: localhost:49080\r\n", true},
        {"host:LOCALHOST:49080\r\n", true},
        {"", false},                                    // no Host at all
        {"Host: 127.0.0.1\r\n", false},               // a browser leaves out only port 80
        {"Host: 127.0.0.1:49081\r\n", false},
        {"Host: evil.example:49080\r\n", false},      // a name made to resolve here
        {"Host: 127.0.0.1.nip.io:49080\r\n", false},
        {"Host: [::1]:49080\r\n", false},
        {"Host: 127.0.0.1:49080\r\nHost: evil.example:49080\r\n", false},
        {"Host: 127.0.0.1:49080\r\nHost: 127.0.0.1:49080\r\n", false},
    };
    for (const auto& c : cases) {
        HeadParser p;
        ASSERT_EQ(p.feed(std::string("GET /state HTTP/1.1\r\n") + c.host_lines + "Origin: https://orbalan.net\r\n\r\n"),
                  Step::done);
        EXPECT_EQ(route_of(p.head()), c.answered ? Route::state : Route::misdirected) << c.host_lines;
        EXPECT_EQ(host_allowed(p.head(), 49080), c.answered) << c.host_lines;
    }
    HeadParser bare;
    ASSERT_EQ(bare.feed("GET /state HTTP/1.1\r\nHost: localhost\r\n\r\n"), Step::done);
    // A Host without a port stands for port 80, so the same head is accepted by a server on 80 and
    // not by one on 8080.
    EXPECT_TRUE(host_allowed(bare.head(), 80));
    EXPECT_FALSE(host_allowed(bare.head(), 8080));
}

TEST(MapHead, ReadsCarryTheCallersOwnOriginOnlyWhenItIsAllowed) {
    const std::vector<std::string> listed = {"https://group.example"};
    const auto cors = [&](const char* origin_line) {
        HeadParser p;
        // EXPECT and not ASSERT, because ASSERT returns without a value and would not compile in a
        // lambda that returns a string.
        EXPECT_EQ(p.feed(std::string("GET /state HTTP/1.1\r\nHost: localhost:49080\r\n") + origin_line + "\r\n"),
                  Step::done);
        return decide(p.head(), port, listed).cors;
    };
    const auto allowing = [](const std::string& origin) {
        return "Access-Control-Allow-Origin: " + origin +
               "\r\nAccess-Control-Allow-Methods: GET, OPTIONS\r\nAccess-Control-Allow-Headers: *\r\n"
               "Access-Control-Allow-Private-Network: true\r\nVary: Origin\r\n";
    };
    EXPECT_EQ(cors("Origin: https://orbalan.net\r\n"), allowing("https://orbalan.net"));
    EXPECT_EQ(cors("Origin: http://localhost:5173\r\n"), allowing("http://localhost:5173"));
    EXPECT_EQ(cors("Origin: https://group.example\r\n"), allowing("https://group.example"));
    // Vary is sent even when no origin is allowed: the headers depend on the caller's Origin, and
    // a cache must not hand one caller's answer to another.
    EXPECT_EQ(cors(""), "Vary: Origin\r\n");
    EXPECT_EQ(cors("Origin: https://evil.example\r\n"), "Vary: Origin\r\n");
    // Allowed by the rule's letter, but no browser's origin: never written back into a header.
    EXPECT_EQ(cors("Origin: http://localhost:1\rSet-Cookie: a=b\r\n"), "Vary: Origin\r\n");
    EXPECT_EQ(cors("Origin: https://a b.orbalan.net\r\n"), "Vary: Origin\r\n");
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
    // The comparison is byte for byte, so the order of the members counts as well. Whole numbers
    // appear without a fraction: 432.0 is written as 432.
    EXPECT_EQ(live_json(fix),
              R"({"live":true,"sim":"xp","t":1765900000123,"lat":47.4647,"lon":-8.5492,"alt":432,"hdg":271.5,)"
              R"("gs":51.44,"ias":100,"vs":-500,"agl":0.1,"relay":{"id":"xpc0000abcd","share":true,"on":false}})");

    EXPECT_EQ(json_number(0.1f), "0.1");  // a float's own digits, not those of the double it widens to
    // The same value widened to a double shows the digits of the double, so a float has to reach
    // json_number as a float.
    EXPECT_EQ(json_number(static_cast<double>(0.1f)), "0.10000000149011612");
    EXPECT_EQ(json_number(1e-7), "0.0000001");  // never an exponent
    EXPECT_EQ(json_number(1e21), "1000000000000000000000");
    // JSON has no form for NaN or infinity; writing 0 keeps the whole text readable for a parser.
    EXPECT_EQ(json_number(std::numeric_limits<double>::quiet_NaN()), "0");
    EXPECT_EQ(json_number(-std::numeric_limits<float>::infinity()), "0");
}

}  // namespace
}  // namespace corvane::localmap
