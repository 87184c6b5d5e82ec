// The local map server over real loopback sockets: every answer, the exchange, the event stream,
// and the limits that keep a hostile local client from holding threads or the frame.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "localmap/local_map.h"
#include "map_client.h"
#include "socket_texts.h"

namespace corvane::localmap {
namespace {

using corvane::testing::fetch;
using corvane::testing::MapClient;
using Clock = std::chrono::steady_clock;

// The lines of an answer that a page of `origin` may read.
std::string allowing(const std::string& origin) {
    return "Access-Control-Allow-Origin: " + origin +
           "\r\nAccess-Control-Allow-Methods: GET, OPTIONS\r\nAccess-Control-Allow-Headers: *\r\n"
           "Access-Control-Allow-Private-Network: true\r\nVary: Origin\r\n";
}
// Even an answer without an allowed origin carries Vary, so that a cache does not hand it to a
// page of another origin.
const std::string no_cors = "Vary: Origin\r\n";

// Builds the exact bytes, header order included, because the tests compare whole answers. The
// length is taken in bytes from the body.
std::string json_answer(const std::string& body, const std::string& cors = no_cors) {
    return "HTTP/1.1 200 OK\r\n" + cors + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A request as a browser sends it to this server: the request line, the Host, more header lines.
std::string request(std::uint16_t port, const std::string& line, const std::string& headers = "") {
    // The last line end closes the head, so each line passed in `headers` has to bring its own.
    return line + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers + "\r\n";
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Polls every 5 ms. The condition is tested before the clock, so it runs at least once, and a
// false return means it was still false after `seconds`.
template <class F>
bool eventually(F&& condition, double seconds) {
    const auto start = Clock::now();
    while (!condition()) {
        if (seconds_since(start) > seconds) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Gives each test its own running server. A test that needs other limits resets `server` first and
// then calls start again, which also replaces `port`; clients made before that still point at the
// old port.
class MapServer : public ::testing::Test {
protected:
    void start(MapLimits limits = {}) {
        // Port 0 lets the system choose a free port, so tests do not compete for a fixed one.
        auto started = LocalMap::start(0, limits);
        ASSERT_TRUE(started.ok()) << started.error();
        server = std::move(started.value());
        port = server->port();
        ASSERT_NE(port, 0);
    }
    void SetUp() override { start(); }

    std::unique_ptr<LocalMap> server;
    std::uint16_t port = 0;
};

TEST_F(MapServer, AnswersEveryRowOfTheTable) {
    const std::string web_map = "Origin: http://localhost:5173\r\n";
    EXPECT_EQ(fetch(port, request(port, "OPTIONS /config", web_map)),
              "HTTP/1.1 204 No Content\r\n" + allowing("http://localhost:5173") + "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(fetch(port, request(port, "GET /state")), json_answer(R"({"live":false})"));
    EXPECT_EQ(fetch(port, request(port, "GET /state", "Origin: https://orbalan.net\r\n")),
              json_answer(R"({"live":false})", allowing("https://orbalan.net")));

    const std::string forbidden = "HTTP/1.1 403 Forbidden\r\n" + no_cors + "Content-Length: 0\r\n\r\n";
    EXPECT_EQ(fetch(port, request(port, "GET /config?share=1")), forbidden);
    EXPECT_EQ(fetch(port, request(port, "GET /config?share=1", "Origin: https://localhost\r\n")), forbidden);
    EXPECT_EQ(server->take_request(), std::nullopt);  // refused requests leave nothing pending

    // The length counts bytes, not characters: the emoji takes four of the 82 in UTF-8.
    const std::string plain = "HTTP/1.1 200 OK\r\n" + no_cors +
                              "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 82\r\n\r\n"
                              "XP Corvane is running: the Orbalan map's live position (\xF0\x9F\x93\xA1) reads this "
                              "address.\n";
    EXPECT_EQ(fetch(port, request(port, "GET /")), plain);
    // The path must match exactly, so a trailing slash already leads to the plain text, as do an
    // unknown path and a request line that holds nothing but a method.
    EXPECT_EQ(fetch(port, request(port, "GET /state/")), plain);
    EXPECT_EQ(fetch(port, request(port, "POST /other", "Content-Length: 0\r\n")), plain);
    EXPECT_EQ(fetch(port, "GET\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n"), plain);

    server->publish(R"({"live":false,"replay":true})");
    EXPECT_EQ(fetch(port, request(port, "GET /state")), json_answer(R"({"live":false,"replay":true})"));
    // A hand-over is answered with the published state, just like GET /state; its parameters come
    // out through take_request instead.
    EXPECT_EQ(fetch(port, request(port, "GET /config?share=1&key=orb-aaaa", web_map)),
              json_answer(R"({"live":false,"replay":true})", allowing("http://localhost:5173")));
    EXPECT_EQ(server->take_request(), (MapRequest{"orb-aaaa", true}));
    // Taking a request empties the slot, so a second call finds nothing.
    EXPECT_EQ(server->take_request(), std::nullopt);
}

TEST_F(MapServer, APageOfAnotherOriginOrUnderAnotherHostNameReadsNothing) {
    server->publish(R"({"live":true,"relay":{"id":"xpc0000abcd"}})");
    const std::string refused = "HTTP/1.1 403 Forbidden\r\nVary: Origin\r\nContent-Length: 0\r\n\r\n";
    const std::string evil = "Origin: https://evil.example\r\n";
    EXPECT_EQ(fetch(port, request(port, "GET /state", evil)), refused);
    EXPECT_EQ(fetch(port, request(port, "OPTIONS /state", evil)), refused);
    MapClient stream(port);
    stream.send(request(port, "GET /stream", evil));
    // closed_within reads until the stream ends, so received() then holds the complete answer and
    // can be compared as a whole.
    EXPECT_TRUE(stream.closed_within(1.0));
    EXPECT_EQ(stream.received(), refused);

    // A page whose own name was made to resolve to this computer (DNS rebinding) asks for its name.
    const std::string p = std::to_string(port);
    const std::string why = "XP Corvane's local map answers only requests for 127.0.0.1:" + p + " or localhost:" + p + ".\n";
    const std::string misdirected = "HTTP/1.1 421 Misdirected Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                    "Content-Length: " + std::to_string(why.size()) + "\r\n\r\n" + why;
    // Three ways to miss the expected Host: a foreign name with the right port, the right address
    // without its port, and no Host line at all, which the empty string stands for.
    for (const std::string& host : std::vector<std::string>{"evil.example:" + p, "127.0.0.1", ""}) {
        const std::string host_line = host.empty() ? "" : "Host: " + host + "\r\n";
        EXPECT_EQ(fetch(port, "GET /state HTTP/1.1\r\n" + host_line + "\r\n"), misdirected) << host;
        MapClient rebound(port);
        rebound.send("GET /stream HTTP/1.1\r\n" + host_line + "\r\n");
        EXPECT_TRUE(rebound.closed_within(1.0)) << host;
        EXPECT_EQ(rebound.received(), misdirected) << host;
    }
    // An accepted origin does not make up for a wrong Host: the answer is 421, and the share is
    // not left pending.
    EXPECT_EQ(fetch(port, "GET /config?share=1 HTTP/1.1\r\nHost: evil.example:" + p +
                              "\r\nOrigin: https://orbalan.net\r\n\r\n"),
              misdirected);
    EXPECT_EQ(server->take_request(), std::nullopt);
}

TEST_F(MapServer, PagesThePilotListsMayReadButNotHandOver) {
    const std::string group = "Origin: https://group.example\r\n";
    // rfind with position 0 can match only at the very start, so a result of 0 means that the
    // answer begins with this text.
    EXPECT_EQ(fetch(port, request(port, "GET /state", group)).rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
    server->set_read_origins({"https://group.example"});
    EXPECT_EQ(fetch(port, request(port, "GET /state", group)),
              json_answer(R"({"live":false})", allowing("https://group.example")));
    // Reading and handing over are separate rights. The refusal still carries the allowing lines,
    // so the listed page can see the 403 itself.
    EXPECT_EQ(fetch(port, request(port, "GET /config?share=1", group)),
              "HTTP/1.1 403 Forbidden\r\n" + allowing("https://group.example") + "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(server->take_request(), std::nullopt);
}

TEST_F(MapServer, AHalfClosedRequestWithoutLineFeedIsAnswered) {
    MapClient client(port);
    // The Host line has no line end and no blank line follows. Only the shutdown tells the server
    // that nothing more will come, and it must then treat what it has as the full head.
    client.send("GET /state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port));
    client.shutdown_write();
    EXPECT_EQ(client.read_all(1.0), json_answer(R"({"live":false})"));
}

TEST_F(MapServer, OnlyTheLaterOfTwoRequestsBetweenFramesIsTaken) {
    fetch(port, request(port, "GET /config?share=1&key=a%2Bb+c", "Origin: https://orbalan.net\r\n"));
    fetch(port, request(port, "GET /config?key=second", "Origin: https://www.orbalan.net\r\n"));
    // The later request replaces the earlier one whole instead of merging with it: share was 1 in
    // the first and is absent in the second, so it comes out as nullopt.
    EXPECT_EQ(server->take_request(), (MapRequest{"second", std::nullopt}));
    EXPECT_EQ(server->take_request(), std::nullopt);
    fetch(port, request(port, "GET /config?share=true", "Origin: http://127.0.0.1\r\n"));
    // An absent share and a share that is off are different results: `share=true` is not
    // `share=1`, so it gives false rather than nullopt.
    EXPECT_EQ(server->take_request(), (MapRequest{std::nullopt, false}));
}

TEST_F(MapServer, EventStreamSendsAtOnceRepeatsEverySecondAndFollowsPublishes) {
    MapClient client(port);
    client.send(request(port, "GET /stream?x=1", "Origin: https://map.orbalan.net\r\n"));
    const std::string head = "HTTP/1.1 200 OK\r\n" + allowing("https://map.orbalan.net") +
                             "Content-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: keep-alive"
                             "\r\n\r\nretry: 2000\n\n";
    const auto start = Clock::now();
    const std::string first = head + "data: {\"live\":false}\n\n";
    // read_until returns everything received since the connection opened, so each expected text
    // extends the one before it. Comparing for equality also shows that nothing extra came in
    // between.
    EXPECT_EQ(client.read_until(first, 1.0), first);
    EXPECT_LT(seconds_since(start), 0.15);

    // Nothing new: the same text again about a second later.
    const std::string twice = first + "data: {\"live\":false}\n\n";
    EXPECT_EQ(client.read_until(twice, 2.0), twice);
    // The clock started before the first event was read, so the repeat should arrive about a
    // second after it; 0.9 leaves room for timing noise.
    EXPECT_GT(seconds_since(start), 0.9);

    // A publish shows within one cycle.
    server->publish(R"({"live":true})");
    const auto published = Clock::now();
    const std::string third = twice + "data: {\"live\":true}\n\n";
    EXPECT_EQ(client.read_until(third, 1.0), third);
    EXPECT_LT(seconds_since(published), LocalMap::stream_cycle + 0.1);
}

TEST_F(MapServer, StopEndsStreamsAndSilentClientsAtOnceWithoutWaitingForThem) {
    // Taken while the server runs and before any client connects, so the count already includes
    // the server's own thread. After the stop it must therefore drop to at least one less.
    const int threads_before = corvane::testing::thread_count();
    std::vector<std::unique_ptr<MapClient>> streams, silent;
    for (int i = 0; i < 5; ++i) {
        streams.push_back(std::make_unique<MapClient>(port));
        streams.back()->send(request(port, "GET /stream"));
        silent.push_back(std::make_unique<MapClient>(port));
        silent.back()->send("GET /state HTTP/1.1\r\n");  // the head never ends
    }
    // Waiting for a first event proves that the streams are really being served; a connection
    // alone would not show that.
    for (auto& s : streams) ASSERT_NE(s->read_until("data: ", 1.0).find("data: "), std::string::npos);
    // Five streams and five silent clients make ten. They are accepted in the background, so the
    // count has to be awaited.
    ASSERT_TRUE(eventually([&] { return server->connections() == 10; }, 1.0));

    const auto stopping = Clock::now();
    server.reset();
    EXPECT_LT(seconds_since(stopping), 0.05);  // the listener wakes at once; no client is waited for
    for (auto& s : streams) EXPECT_TRUE(s->closed_within(0.3));
    for (auto& s : silent) EXPECT_TRUE(s->closed_within(0.3));
    EXPECT_TRUE(eventually([&] { return corvane::testing::thread_count() <= threads_before - 1; }, 0.3))
        << corvane::testing::thread_count() << " threads, " << threads_before << " before";
}

TEST_F(MapServer, LongLinesAndSilenceCloseWithoutAnAnswer) {
    server.reset();
    MapLimits limits;
    limits.head_timeout = 0.3;
    start(limits);

    MapClient long_line(port);
    // With "GET /" in front, the line is five bytes longer than max_line and has no line feed, so
    // it is cut for its length and not for a bad request.
    long_line.send("GET /" + std::string(max_line, 'a'));
    EXPECT_TRUE(long_line.closed_within(1.0));
    EXPECT_EQ(long_line.received(), "");

    MapClient long_header(port);
    // Here the request line is fine and the head is complete; one header line that is too long is
    // enough to close without an answer.
    long_header.send("GET /state HTTP/1.1\r\nCookie: " + std::string(max_line, 'c') + "\r\n\r\n");
    EXPECT_TRUE(long_header.closed_within(1.0));
    EXPECT_EQ(long_header.received(), "");

    // A client that sends nothing, or trickles header lines, is closed when the head's time is up.
    const auto start = Clock::now();
    MapClient silent(port);
    MapClient trickle(port);
    trickle.send("GET /state HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n");
    for (int i = 0; i < 5; ++i) {
        trickle.send("X: y\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(silent.closed_within(1.0));
    EXPECT_EQ(silent.received(), "");
    EXPECT_TRUE(trickle.closed_within(1.0));
    EXPECT_EQ(trickle.received().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);  // its request line came: answered
    EXPECT_LT(seconds_since(start), 1.0);
}

// Clients that never finish a head cannot keep the pilot's own map out: at the limit the one
// that waited longest makes room. Streams are not heads: with the limit taken by them and the
// room for closing taken too, a connection is closed at once.
TEST_F(MapServer, AtTheLimitTheOldestUnfinishedHeadMakesRoom) {
#if defined(_WIN32)
    // The closed connection's thread notices only at its head's deadline there: Wine's poll does
    // not wake for a socket shut down by another thread, so the counts below do not hold in time.
    GTEST_SKIP() << "a wait on a socket shut down beside it ends at its deadline under Wine";
#endif
    server.reset();
    MapLimits limits;
    limits.max_connections = 8;
    limits.eviction_room = 2;
    start(limits);
    std::vector<std::unique_ptr<MapClient>> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(std::make_unique<MapClient>(port));
        held.back()->send("GET /state HTTP/1.1\r\n");  // and never the rest
        ASSERT_TRUE(eventually([&] { return server->connections() == i + 1; }, 1.0));
    }
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(fetch(port, request(port, "GET /state")), json_answer(R"({"live":false})")) << i;
        EXPECT_TRUE(held[static_cast<std::size_t>(i % 8)]->closed_within(1.0)) << "the oldest went first";
        ASSERT_TRUE(eventually([&] { return server->connections() == 7; }, 1.0));
        held[static_cast<std::size_t>(i % 8)] = std::make_unique<MapClient>(port);  // and comes back
        held[static_cast<std::size_t>(i % 8)]->send("GET /state HTTP/1.1\r\n");
        ASSERT_TRUE(eventually([&] { return server->connections() == 8; }, 1.0));
    }
    held.clear();
    ASSERT_TRUE(eventually([&] { return server->connections() == 0; }, 1.0));

    std::vector<std::unique_ptr<MapClient>> streams;
    for (int i = 0; i < 8; ++i) {
        streams.push_back(std::make_unique<MapClient>(port));
        streams.back()->send(request(port, "GET /stream"));
        ASSERT_FALSE(streams.back()->read_until("retry: 2000", 2.0).empty());
    }
    MapClient refused(port);
    refused.send(request(port, "GET /state"));
    EXPECT_TRUE(refused.closed_within(0.5));
    EXPECT_EQ(refused.received(), "");
    EXPECT_EQ(server->connections(), 8);
}

TEST_F(MapServer, AStreamClientThatStopsReadingIsDroppedWithoutHoldingUpTheOthers) {
    server.reset();
    MapLimits limits;
    limits.write_timeout = 0.3;
    start(limits);
    // `stuck` is never read from, so what the server sends it piles up in the socket buffers until
    // a write can no longer proceed.
    MapClient stuck(port), reader(port);
    stuck.send(request(port, "GET /stream"));
    reader.send(request(port, "GET /stream"));
    ASSERT_TRUE(eventually([&] { return server->connections() == 2; }, 1.0));
    // Large texts fill the stuck client's socket buffers within a few publishes, and it is then
    // dropped; meanwhile the reader gets every small text that follows a large one.
    const std::string big = "{\"pad\":\"" + std::string(1 << 20, 'x') + "\"}";
    // Buffer sizes differ between systems, so the number of rounds is open: the loop ends as soon
    // as a connection is gone, or after 30 rounds.
    for (int i = 0; i < 30 && server->connections() == 2; ++i) {
        server->publish(big);
        // The pause is longer than one stream cycle, so the large text goes out before the small
        // one replaces it.
        std::this_thread::sleep_for(std::chrono::duration<double>(LocalMap::stream_cycle + 0.07));
        const std::string small = "data: {\"n\":" + std::to_string(i) + "}\n\n";
        // Cuts the JSON out of the event text: "data: " is 6 characters and the two line feeds are
        // 2, together 8. For i = 3 the 15 characters shrink to the 7 of {"n":3}.
        server->publish(small.substr(6, small.size() - 8));
        ASSERT_NE(reader.read_until(small, 2.0).find(small), std::string::npos) << i;
        // Each round adds more than a megabyte to the reader's text, which later searches would
        // have to walk through again.
        reader.forget_received();
    }
    EXPECT_EQ(server->connections(), 1);
    // With 0 seconds nothing is read; this reports whether the reads in the loop already met the
    // end of the stream.
    EXPECT_FALSE(reader.closed_within(0.0));
    EXPECT_EQ(fetch(port, request(port, "GET /")).rfind("HTTP/1.1 200 OK", 0), 0u);
}

TEST_F(MapServer, EventStreamsLeaveRoomForTheOtherRequests) {
    // More streams than the server has connections: the web map must still be answered. Each
    // stream is asked for once the one before has its answer (all at once, a busy server would
    // still be reading the first heads when the connection limit drops the oldest of them).
    std::vector<std::unique_ptr<MapClient>> streams;
    int streaming = 0, busy = 0;
    for (int i = 0; i < 70; ++i) {
        streams.push_back(std::make_unique<MapClient>(port));
        streams.back()->send(request(port, "GET /stream"));
        const std::string got = streams.back()->read_until("\n\n", 10.0);
        streaming += got.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 ? 1 : 0;
        busy += got.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(streaming, MapLimits{}.max_streams);
    EXPECT_EQ(busy, 70 - MapLimits{}.max_streams);
    const auto asked = Clock::now();
    EXPECT_EQ(fetch(port, request(port, "GET /state")), json_answer(R"({"live":false})"));
    EXPECT_EQ(fetch(port, request(port, "GET /config?share=1", "Origin: https://orbalan.net\r\n")),
              json_answer(R"({"live":false})", allowing("https://orbalan.net")));
    EXPECT_LT(seconds_since(asked), 1.0);

    // A stream that ends makes room for the next.
    streams.front()->close();
    ASSERT_TRUE(eventually([&] { return server->streams() == MapLimits{}.max_streams - 1; }, 1.0));
    MapClient next(port);
    next.send(request(port, "GET /stream"));
    EXPECT_NE(next.read_until("data: ", 1.0).find("data: "), std::string::npos);
}

TEST_F(MapServer, ConnectionsAreTakenAtABoundedRateAndTheRestWait) {
    server.reset();
    MapLimits limits;
    limits.accepts_per_second = 20;
    start(limits);
    // A burst of 20 at once, then 20 a second: the last of 60 waits about two seconds, and none
    // is turned away.
    const auto start_time = Clock::now();
    std::vector<std::unique_ptr<MapClient>> clients;
    for (int i = 0; i < 60; ++i) {
        clients.push_back(std::make_unique<MapClient>(port));
        clients.back()->send(request(port, "GET /state"));
    }
    // The server closes after a JSON answer, so each read returns as soon as its client has been
    // served; the 10 s are only an upper bound.
    for (auto& c : clients) EXPECT_EQ(c->read_all(10.0), json_answer(R"({"live":false})"));
    // After the burst, 40 clients remain at 20 a second, which takes about 2 s; the bound of 1.5
    // leaves slack.
    EXPECT_GT(seconds_since(start_time), 1.5);
}

TEST_F(MapServer, AHeadOfEndlessShortLinesIsCutAtItsSize) {
    MapClient endless(port);
    const auto start = Clock::now();
    endless.send("GET /state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n");
    std::string lines;
    while (lines.size() < max_head) lines += "X-Filler: " + std::string(40, 'x') + "\r\n";
    // Each filler line is 52 bytes, and together they reach max_head. The request line and Host
    // come on top, so the head is too large although no blank line has ended it.
    endless.send(lines);
    EXPECT_TRUE(endless.closed_within(1.0));  // long before the head's 5 s are up
    // Unlike a head whose time runs out after a valid request line, one that is too large gets no
    // answer.
    EXPECT_EQ(endless.received(), "");
    EXPECT_LT(seconds_since(start), 1.0);
}

TEST(MapServerStart, ABusyPortIsReported) {
    testing::ForeignListener holder;
    ASSERT_NE(holder.port(), 0);
    auto second = LocalMap::start(holder.port());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), testing::address_in_use_text());
}

}  // namespace
}  // namespace corvane::localmap
