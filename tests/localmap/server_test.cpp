// The local map server over real loopback sockets: every answer, the exchange, the event stream,
// and the limits that keep a hostile local client from holding threads or the frame.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "localmap/local_map.h"
#include "map_client.h"

namespace corvane::localmap {
namespace {

using corvane::testing::fetch;
using corvane::testing::MapClient;
using Clock = std::chrono::steady_clock;

const std::string cors =
    "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, OPTIONS\r\n"
    "Access-Control-Allow-Headers: *\r\nAccess-Control-Allow-Private-Network: true\r\n";

std::string json_answer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\n" + cors + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

template <class F>
bool eventually(F&& condition, double seconds) {
    const auto start = Clock::now();
    while (!condition()) {
        if (seconds_since(start) > seconds) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class MapServer : public ::testing::Test {
protected:
    void start(MapLimits limits = {}) {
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
    EXPECT_EQ(fetch(port, "OPTIONS /config HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 204 No Content\r\n" + cors + "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(fetch(port, "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), json_answer(R"({"live":false})"));

    const std::string forbidden = "HTTP/1.1 403 Forbidden\r\n" + cors + "Content-Length: 0\r\n\r\n";
    EXPECT_EQ(fetch(port, "GET /config?share=1 HTTP/1.1\r\n\r\n"), forbidden);
    EXPECT_EQ(fetch(port, "GET /config?share=1 HTTP/1.1\r\nOrigin: https://localhost\r\n\r\n"), forbidden);
    EXPECT_EQ(server->take_request(), std::nullopt);  // refused requests leave nothing pending

    const std::string plain = "HTTP/1.1 200 OK\r\n" + cors +
                              "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 82\r\n\r\n"
                              "XP Corvane is running: the Orbalan map's live position (\xF0\x9F\x93\xA1) reads this "
                              "address.\n";
    EXPECT_EQ(fetch(port, "GET / HTTP/1.1\r\n\r\n"), plain);
    EXPECT_EQ(fetch(port, "GET /state/ HTTP/1.1\r\n\r\n"), plain);
    EXPECT_EQ(fetch(port, "POST /other HTTP/1.1\r\nContent-Length: 0\r\n\r\n"), plain);
    EXPECT_EQ(fetch(port, "\r\n\r\n"), plain);

    server->publish(R"({"live":false,"replay":true})");
    EXPECT_EQ(fetch(port, "GET /state HTTP/1.1\r\n\r\n"), json_answer(R"({"live":false,"replay":true})"));
    EXPECT_EQ(fetch(port, "GET /config?share=1&key=orb-aaaa HTTP/1.1\r\nOrigin: http://localhost:5173\r\n\r\n"),
              json_answer(R"({"live":false,"replay":true})"));
    EXPECT_EQ(server->take_request(), (MapRequest{"orb-aaaa", true}));
    EXPECT_EQ(server->take_request(), std::nullopt);
}

TEST_F(MapServer, AHalfClosedRequestWithoutLineFeedIsAnswered) {
    MapClient client(port);
    client.send("GET /state");
    client.shutdown_write();
    EXPECT_EQ(client.read_all(1.0), json_answer(R"({"live":false})"));
}

TEST_F(MapServer, OnlyTheLaterOfTwoRequestsBetweenFramesIsTaken) {
    fetch(port, "GET /config?share=1&key=a%2Bb+c HTTP/1.1\r\nOrigin: https://orbalan.net\r\n\r\n");
    fetch(port, "GET /config?key=second HTTP/1.1\r\nOrigin: https://www.orbalan.net\r\n\r\n");
    EXPECT_EQ(server->take_request(), (MapRequest{"second", std::nullopt}));
    EXPECT_EQ(server->take_request(), std::nullopt);
    fetch(port, "GET /config?share=true HTTP/1.1\r\nOrigin: http://127.0.0.1\r\n\r\n");
    EXPECT_EQ(server->take_request(), (MapRequest{std::nullopt, false}));
}

TEST_F(MapServer, EventStreamSendsAtOnceRepeatsEverySecondAndFollowsPublishes) {
    MapClient client(port);
    client.send("GET /stream?x=1 HTTP/1.1\r\n\r\n");
    const std::string head = "HTTP/1.1 200 OK\r\n" + cors +
                             "Content-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: keep-alive"
                             "\r\n\r\nretry: 2000\n\n";
    const auto start = Clock::now();
    const std::string first = head + "data: {\"live\":false}\n\n";
    EXPECT_EQ(client.read_until(first, 1.0), first);
    EXPECT_LT(seconds_since(start), 0.15);

    // Nothing new: the same text again about a second later.
    const std::string twice = first + "data: {\"live\":false}\n\n";
    EXPECT_EQ(client.read_until(twice, 2.0), twice);
    EXPECT_GT(seconds_since(start), 0.9);

    // A publish shows within one cycle.
    server->publish(R"({"live":true})");
    const auto published = Clock::now();
    const std::string third = twice + "data: {\"live\":true}\n\n";
    EXPECT_EQ(client.read_until(third, 1.0), third);
    EXPECT_LT(seconds_since(published), LocalMap::stream_cycle + 0.1);
}

TEST_F(MapServer, StopEndsStreamsAndSilentClientsAtOnceWithoutWaitingForThem) {
    const int threads_before = corvane::testing::thread_count();
    std::vector<std::unique_ptr<MapClient>> streams, silent;
    for (int i = 0; i < 5; ++i) {
        streams.push_back(std::make_unique<MapClient>(port));
        streams.back()->send("GET /stream HTTP/1.1\r\n\r\n");
        silent.push_back(std::make_unique<MapClient>(port));
        silent.back()->send("GET /state HTTP/1.1\r\n");  // the head never ends
    }
    for (auto& s : streams) ASSERT_NE(s->read_until("data: ", 1.0).find("data: "), std::string::npos);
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
    long_line.send("GET /" + std::string(max_line, 'a'));
    EXPECT_TRUE(long_line.closed_within(1.0));
    EXPECT_EQ(long_line.received(), "");

    MapClient long_header(port);
    long_header.send("GET /state HTTP/1.1\r\nCookie: " + std::string(max_line, 'c') + "\r\n\r\n");
    EXPECT_TRUE(long_header.closed_within(1.0));
    EXPECT_EQ(long_header.received(), "");

    // A client that sends nothing, or trickles header lines, is closed when the head's time is up.
    const auto start = Clock::now();
    MapClient silent(port);
    MapClient trickle(port);
    trickle.send("GET /state HTTP/1.1\r\n");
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

TEST_F(MapServer, ConnectionsBeyondTheLimitAreClosedAtOnce) {
    server.reset();
    MapLimits limits;
    limits.max_connections = 3;
    start(limits);
    std::vector<std::unique_ptr<MapClient>> held;
    for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<MapClient>(port));
    ASSERT_TRUE(eventually([&] { return server->connections() == 3; }, 1.0));

    MapClient refused(port);
    refused.send("GET /state HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(refused.closed_within(0.5));
    EXPECT_EQ(refused.received(), "");
    EXPECT_EQ(server->connections(), 3);

    held.clear();
    ASSERT_TRUE(eventually([&] { return server->connections() == 0; }, 1.0));
    EXPECT_EQ(fetch(port, "GET /state HTTP/1.1\r\n\r\n"), json_answer(R"({"live":false})"));
}

TEST_F(MapServer, AStreamClientThatStopsReadingIsDroppedWithoutHoldingUpTheOthers) {
    server.reset();
    MapLimits limits;
    limits.write_timeout = 0.3;
    start(limits);
    MapClient stuck(port), reader(port);
    stuck.send("GET /stream HTTP/1.1\r\n\r\n");
    reader.send("GET /stream HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return server->connections() == 2; }, 1.0));
    // Large texts fill the stuck client's socket buffers within a few publishes, and it is then
    // dropped; meanwhile the reader gets every small text that follows a large one.
    const std::string big = "{\"pad\":\"" + std::string(1 << 20, 'x') + "\"}";
    for (int i = 0; i < 30 && server->connections() == 2; ++i) {
        server->publish(big);
        std::this_thread::sleep_for(std::chrono::duration<double>(LocalMap::stream_cycle + 0.07));
        const std::string small = "data: {\"n\":" + std::to_string(i) + "}\n\n";
        server->publish(small.substr(6, small.size() - 8));
        ASSERT_NE(reader.read_until(small, 2.0).find(small), std::string::npos) << i;
        reader.forget_received();
    }
    EXPECT_EQ(server->connections(), 1);
    EXPECT_FALSE(reader.closed_within(0.0));
    EXPECT_EQ(fetch(port, "GET / HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200 OK", 0), 0u);
}

TEST(MapServerStart, ABusyPortIsReported) {
    auto first = LocalMap::start(0);
    ASSERT_TRUE(first.ok());
    auto second = LocalMap::start(first.value()->port());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "Address already in use");
}

}  // namespace
}  // namespace corvane::localmap
