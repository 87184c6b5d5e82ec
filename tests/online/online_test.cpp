#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/socket_io.h"
#include "loopback_server.h"
#include "online/online.h"
#include "online/tls_test_roots.h"

namespace corvane::online {
namespace {

using testing::Bytes;
using testing::eventually;
using testing::LoopbackServer;
using testing::server_frame;
using testing::ServerConn;

// The relay shows the failure of a name's first address.
bool localhost_is_ipv4_loopback() {
    // Comes before the lookup because on Windows getaddrinfo fails until Winsock has been started.
    start_sockets();
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // A failed lookup leaves no list to free, so this return may skip freeaddrinfo.
    if (::getaddrinfo("localhost", "443", &hints, &found) != 0) return false;
    // Only the first entry counts. The family is compared before the cast, since an IPv6 entry
    // such as ::1 has another layout and must give false. The result is kept in a bool because the
    // list is freed before the return.
    const bool v4 = found->ai_family == AF_INET &&
                    reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    ::freeaddrinfo(found);
    return v4;
}

// The tag is the whole payload, so a test can tell from one byte which message survived and in
// what order.
OutMessage msg(OutKind kind, std::uint8_t tag) { return OutMessage{kind, Bytes{tag}}; }

// Nothing queued before `connected` is kept. After that the queue holds 64 messages and gives up
// the oldest: of the tags 0 to 99 the first 36 go, which leaves 36 at the front and 99 at the
// back.
TEST(RelayQueue, DropsWhileOfflineAndKeepsNewest64) {
    RelayShared shared;
    queue_message(shared, msg(OutKind::binary, 1));
    EXPECT_TRUE(shared.outgoing.empty());
    shared.connected = true;
    for (int i = 0; i < 100; ++i) queue_message(shared, msg(OutKind::binary, static_cast<std::uint8_t>(i)));
    ASSERT_EQ(shared.outgoing.size(), 64u);
    EXPECT_EQ(shared.outgoing.front().payload, Bytes{36});
    EXPECT_EQ(shared.outgoing.back().payload, Bytes{99});
}

// A state is held back in `pending` only while nothing newer follows it. Once a text or binary
// message comes after it in the round, the state has to go out first, or the relay would get an
// old state after newer data.
TEST(RelayQueue, StatesCoalesceAndNeverFollowNewerMessages) {
    std::optional<OutMessage> pending;
    auto kinds_and_tags = [](const std::vector<OutMessage>& v) {
        std::vector<std::pair<OutKind, int>> out;
        for (const auto& m : v) out.emplace_back(m.kind, m.payload[0]);
        return out;
    };
    // Three states in a row with nothing behind them: 1 and 2 are replaced, 3 waits in `pending`
    // and nothing is sent.
    auto sent = order_round({msg(OutKind::state, 1), msg(OutKind::state, 2), msg(OutKind::state, 3)}, pending);
    EXPECT_TRUE(sent.empty());
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->payload, Bytes{3});

    // State 3 is still pending from the first round and is replaced by 4, so it is never sent.
    // States 4 and 6 each have a message behind them and go out in place, while 9 ends the round
    // and becomes the new pending state.
    sent = order_round({msg(OutKind::state, 4), msg(OutKind::text, 5), msg(OutKind::state, 6),
                        msg(OutKind::binary, 7), msg(OutKind::binary, 8), msg(OutKind::state, 9)},
                       pending);
    using P = std::pair<OutKind, int>;
    EXPECT_EQ(kinds_and_tags(sent), (std::vector<P>{{OutKind::state, 4}, {OutKind::text, 5}, {OutKind::state, 6},
                                                    {OutKind::binary, 7}, {OutKind::binary, 8}}));
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->payload, Bytes{9});
}

// Covers three rules of deliver(): packets that do not decode are skipped, the incoming list stops
// growing at max_incoming, and a hello text sets the account callsign while other texts leave it
// alone.
TEST(RelayDeliver, DecodesCapsIncomingAndReadsHelloCallsign) {
    RelayShared shared;
    FrameBatch batch;
    batch.packets = {Bytes{1}, Packet{Bye{1}}.encode(), Packet{Bye{2}}.encode()};
    const auto at = std::chrono::steady_clock::now();
    deliver(shared, batch, at);  // what does not decode is dropped; the rest carries the read's time
    EXPECT_EQ(shared.incoming, (std::vector<Received>{{Packet{Bye{1}}, at}, {Packet{Bye{2}}, at}}));

    // Leaves room for exactly one more. The batch still holds its packets from above, so Bye 1
    // takes the last place and Bye 2 is discarded: a full list keeps the older packets, unlike the
    // outgoing queue, which keeps the newest.
    shared.incoming.resize(max_incoming - 1);
    batch.texts = {"{\"t\":\"hello\",\"cs\":\"A\\\"B\\\\C\",\"n\":1}", "{\"t\":\"other\"}"};
    deliver(shared, batch, at);
    EXPECT_EQ(shared.incoming.size(), max_incoming);
    EXPECT_EQ(shared.incoming.back().packet, Packet{Bye{1}});
    EXPECT_EQ(shared.account_cs, "A\"B\\C");

    // An empty callsign is a valid answer and differs from none. A string without its closing
    // quote, or one that ends in a backslash, gives none. The last row shows that the match is
    // literal: one space after the first colon is enough for the text not to count as a hello.
    const std::pair<const char*, std::optional<std::string>> hellos[] = {
        {"{\"t\":\"hello\",\"cs\":\"N123\"}", "N123"},
        {"{\"t\":\"hello\",\"cs\":\"\"}", ""},
        {"{\"t\":\"hello\",\"cs\":\"open", std::nullopt},
        {"{\"t\":\"hello\",\"cs\":\"ends\\", std::nullopt},
        {"{\"t\": \"hello\",\"cs\":\"X\"}", std::nullopt},
    };
    for (const auto& [text, cs] : hellos) EXPECT_EQ(hello_callsign(text), cs) << text;
}

// Whole seconds print without a decimal point and fractions without trailing zeros. The retry
// tests below compare entire log lines, so they depend on this form.
TEST(RelayFormat, RetrySeconds) {
    EXPECT_EQ(format_seconds(2), "2");
    EXPECT_EQ(format_seconds(60), "60");
    EXPECT_EQ(format_seconds(0.05), "0.05");
    EXPECT_EQ(format_seconds(0.1), "0.1");
}

// Short delays that keep the doubling rule.
RelayTiming quick() {
    RelayTiming t;
    t.connect_timeout = 2;
    t.handshake_timeout = 2;
    // With these two values the waits run 0.05, 0.1, 0.2, 0.2 and so on: each doubles the one
    // before until max_retry holds it.
    t.first_retry = 0.05;
    t.max_retry = 0.2;
    return t;
}

// Matches a plain substring and keeps the log's order, so callers can compare both the number of
// matches and their sequence.
std::vector<std::string> lines_with(const std::vector<std::string>& log, const std::string& part) {
    std::vector<std::string> out;
    for (const auto& l : log)
        if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
}

class RelayTest : public ::testing::Test {
protected:
    // The log queue is shared by the whole process. Emptying it here keeps lines of an earlier
    // test out of this one's exact comparisons.
    void SetUp() override { testing::take_log(); }
    // Collects log lines while waiting.
    std::vector<std::string>& log() {
        // take_log() hands out each line only once, so the lines are gathered in log_. Tests call
        // log() to fetch what is new and then read log_ to look at the same lines again; clearing
        // log_ starts a new phase.
        auto more = testing::take_log();
        log_.insert(log_.end(), more.begin(), more.end());
        return log_;
    }
    std::vector<std::string> log_;
};

// A relay server that records the request and every client frame.
struct RecordingRelay {
    std::mutex m;
    std::vector<std::string> requests;
    std::vector<ServerConn::Frame> frames;
    // Set it before a client starts: the handler reads it without taking the mutex.
    std::function<void(ServerConn&)> after_accept;

    // Declared last, so the server is built after the members its handler uses and destroyed
    // before them. The handler runs on the server's side while the test reads the records, which
    // is why both take the mutex.
    LoopbackServer server{[this](ServerConn& c) {
        auto head = testing::ws_accept(c);
        if (!head) return;
        {
            std::lock_guard lock(m);
            // Keeps the request line alone, without its line break and the headers after it.
            requests.push_back(head->substr(0, head->find("\r\n")));
        }
        if (after_accept) after_accept(c);
        // Runs until read_frame() gives nothing, so the client's close frame is recorded like any
        // other frame.
        while (auto f = c.read_frame()) {
            std::lock_guard lock(m);
            frames.push_back(*f);
        }
    }};

    // Returns copies, so the caller can go on comparing them without the lock while the handler
    // adds more.
    std::vector<ServerConn::Frame> binary_frames() {
        std::lock_guard lock(m);
        std::vector<ServerConn::Frame> out;
        for (const auto& f : frames)
            if (f.op == opcode::binary) out.push_back(f);
        return out;
    }
    std::vector<ServerConn::Frame> all_frames() {
        std::lock_guard lock(m);
        return frames;
    }
    std::size_t request_count() {
        std::lock_guard lock(m);
        return requests.size();
    }
};

TEST_F(RelayTest, ConnectsAndExchangesMessages) {
    RecordingRelay relay;
    relay.after_accept = [](ServerConn& c) {
        c.write(server_frame(opcode::text, "{\"t\":\"hello\",\"cs\":\"Red \\\"One\\\"\"}"));
        c.write(server_frame(opcode::binary, Bytes{1, 2, 3}));  // not a packet: dropped
        c.write(server_frame(opcode::binary, Packet{Bye{41}}.encode()));
        c.write(server_frame(opcode::binary, Packet{Bye{42}}.encode()));
    };
    const std::string url = relay.server.url();
    // Both rounds use the same relay, whose records add up. That is why frames are counted from
    // `before`, which is 0 in the first round and 3 in the second.
    for (bool sim : {true, false}) {
        SCOPED_TRACE(sim);
        auto online = Online::start(url, "xpc0000abcd", sim, "ORB-AAAA-BBBB-CCCC", quick());
        online->send_bin({9});  // not connected yet: lost
        ASSERT_TRUE(eventually([&] { return online->connected() && online->account_cs().has_value(); }));
        EXPECT_EQ(online->account_cs(), "Red \"One\"");
        EXPECT_EQ(online->error(), std::nullopt);
        std::vector<Packet> got;
        // drain() may return the two packets in separate calls, so they are collected across
        // polls.
        ASSERT_TRUE(eventually([&] {
            for (Received& r : online->drain()) got.push_back(std::move(r.packet));
            return got.size() >= 2;
        }));
        EXPECT_EQ(got, (std::vector<Packet>{Packet{Bye{41}}, Packet{Bye{42}}}));
        EXPECT_EQ(lines_with(log(), "online: connected to "), std::vector<std::string>{"online: connected to " + url});
        log_.clear();

        const std::size_t before = relay.all_frames().size();
        online->send_text("{\"t\":\"off\"}");
        online->send_bin({7, 7});
        ASSERT_TRUE(eventually([&] { return relay.all_frames().size() >= before + 2; }));
        online.reset();
        // The third frame is the close that dropping the client sends. Waiting for it also keeps
        // the frames of the two rounds from mixing.
        ASSERT_TRUE(eventually([&] { return relay.all_frames().size() >= before + 3; }));
    }
    ASSERT_EQ(relay.request_count(), 2u);
    // This relay reads nothing of the query: a pilot who asks for 63 targets works with it as with ours.
    EXPECT_EQ(relay.requests[0],
              "GET /api/traffic?id=xpc0000abcd&view=0&sim=1&key=ORB-AAAA-BBBB-CCCC&targets=63 HTTP/1.1");
    // Without the simulator flag the request has no targets parameter at all.
    EXPECT_EQ(relay.requests[1], "GET /api/traffic?id=xpc0000abcd&view=0&sim=0&key=ORB-AAAA-BBBB-CCCC HTTP/1.1");
    auto frames = relay.all_frames();
    ASSERT_EQ(frames.size(), 6u);  // per connection: text, binary, close
    EXPECT_EQ(frames[0].op, opcode::text);
    EXPECT_EQ(frames[0].text(), "{\"t\":\"off\"}");
    EXPECT_EQ(frames[1].payload, (Bytes{7, 7}));
    EXPECT_EQ(frames[2].op, opcode::close);
    // 0x03E8 is 1000, the WebSocket code for a normal closure.
    EXPECT_EQ(frames[2].payload, (Bytes{0x03, 0xE8}));
    // The WebSocket standard requires every frame from a client to be masked.
    for (const auto& f : frames) EXPECT_TRUE(f.masked && f.fin);
}

TEST_F(RelayTest, CoalescesStatesAndPings) {
    RecordingRelay relay;
    RelayTiming t = quick();
    t.ping_interval = 0.3;
    auto online = Online::start(relay.server.url(), "xpc1", true, "k", t);
    ASSERT_TRUE(eventually([&] { return online->connected(); }));
    online->send_state({1});
    // The first state must have left before the next three are queued; otherwise it could be
    // merged with them and the count of two below would not hold.
    ASSERT_TRUE(eventually([&] { return relay.binary_frames().size() == 1; }));
    // Right after a state went out, three more wait for the next 1/30 s slot: only the last leaves.
    online->send_state({2});
    online->send_state({3});
    online->send_state({4});
    ASSERT_TRUE(eventually([&] { return relay.binary_frames().size() >= 2; }));
    auto frames = relay.binary_frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].payload, Bytes{4});

    // The keepalive is a text frame that says "ping", not a WebSocket ping frame, so the op has to
    // be checked as well as the text.
    ASSERT_TRUE(eventually([&] {
        auto all = relay.all_frames();
        return std::any_of(all.begin(), all.end(),
                           [](const auto& f) { return f.op == opcode::text && f.text() == "ping"; });
    }));
}

// A completed handshake does not start the delays over. The client logs a connection each time,
// and the waits still grow from 0.05 to 0.2 s and stay there.
TEST_F(RelayTest, RetryDelaysDoubleAndNeverReset) {
    // Every connection is accepted by the handshake and then dropped.
    LoopbackServer server([](ServerConn& c) { testing::ws_accept(c); });
    auto online = Online::start(server.url(), "xpc1", true, "k", quick());
    // Six accepted connections have five waits between them, which matches the five entries of the
    // tables below.
    ASSERT_TRUE(eventually([&] { return server.accept_times().size() >= 6; }, 5));
    online.reset();

    const auto retries = lines_with(log(), "retrying in");
    ASSERT_GE(retries.size(), 5u);
    const char* delays[] = {"0.05", "0.1", "0.2", "0.2", "0.2"};
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(retries[i], std::string("online: connection closed - retrying in ") + delays[i] + " s");
    EXPECT_GE(lines_with(log_, "online: connected to").size(), 5u);
    const auto times = server.accept_times();
    const double want[] = {0.05, 0.1, 0.2, 0.2, 0.2};
    // Only the lower bound is tight, with 5 percent of slack: a wait of 0.05 s passes from 0.0475
    // s. A busy machine can make a gap longer, but not much shorter.
    for (std::size_t i = 0; i < 5; ++i) EXPECT_GE(times[i + 1] - times[i], want[i] * 0.95) << i;
    EXPECT_LT(times[3] - times[2], 1.0);
}

// A relay that stops (close code 1001) is left for another try at once, not after the retry
// wait; one that keeps saying so waits its turn from the second time on.
TEST_F(RelayTest, ARelayGoingAwayIsTriedAgainAtOnce) {
    LoopbackServer server([](ServerConn& c) {
        // 0x03E9 is close code 1001. The handler then keeps reading, so it is this frame and not a
        // dropped socket that ends the connection.
        if (testing::ws_accept(c)) c.write(server_frame(opcode::close, Bytes{0x03, 0xE9}));
        c.read_to_end();
    });
    RelayTiming t = quick();
    // Long enough that a second connection within 10 s can only be the immediate one. max_retry is
    // still 0.2 here, yet the log line below says 30 s, so the cap does not shorten the first
    // wait.
    t.first_retry = 30;
    auto online = Online::start(server.url(), "xpc1", true, "k", t);
    ASSERT_TRUE(eventually([&] { return server.accept_times().size() >= 2; }, 10)) << "not tried again at once";
    ASSERT_TRUE(eventually([&] { return !lines_with(log(), "retrying in").empty(); }, 10));
    online.reset();
    EXPECT_EQ(lines_with(log_, "online: relay is stopping - connecting again now").size(), 1u);
    EXPECT_EQ(lines_with(log_, "retrying in"), std::vector<std::string>{"online: relay is stopping - retrying in 30 s"});
    // The second 1001 leads into the 30 s wait, so there is no third connection.
    EXPECT_EQ(server.accept_times().size(), 2u);
}

TEST_F(RelayTest, FinalFailuresStopForGood) {
    // Three ways for a relay to refuse for good: a close frame with code 4001 (0x0FA1), an error
    // text with the code "replaced", and a 401 answer to the handshake. The first two must give
    // the same message.
    const std::pair<std::function<void(ServerConn&)>, std::string> cases[] = {
        {[](ServerConn& c) {
             if (testing::ws_accept(c)) c.write(server_frame(opcode::close, Bytes{0x0F, 0xA1}));
             c.read_to_end();
         },
         "another aircraft of your account is flying now"},
        {[](ServerConn& c) {
             if (testing::ws_accept(c)) c.write(server_frame(opcode::text, "{\"t\":\"err\",\"code\":\"replaced\"}"));
             c.read_to_end();
         },
         "another aircraft of your account is flying now"},
        {[](ServerConn& c) { testing::ws_accept(c, "HTTP/1.1 401 Unauthorized"); },
         "relay answered 'HTTP/1.1 401 Unauthorized'"},
    };
    for (const auto& [handler, error] : cases) {
        SCOPED_TRACE(error);
        log_.clear();
        LoopbackServer server(handler);
        auto online = Online::start(server.url(), "xpc1", true, "k", quick());
        ASSERT_TRUE(eventually([&] { return online->error() == error; }));
        // The waits of quick() add up to 0.35 s for three retries, so a client that wrongly tried
        // again would have shown up as another accepted connection by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));  // several retry delays
        EXPECT_EQ(server.accept_times().size(), 1u);
        EXPECT_FALSE(online->connected());
        const auto start = std::chrono::steady_clock::now();
        online.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
        // The failure is logged exactly once and without a retry suffix.
        EXPECT_EQ(lines_with(log(), "online: " + error), std::vector<std::string>{"online: " + error});
        EXPECT_TRUE(lines_with(log_, "retrying").empty());
    }
}

TEST_F(RelayTest, RetriedFailures) {
    // Stays bound until the test ends, so the port goes on refusing through all retries.
    const testing::RefusingPort closed;
    ASSERT_NE(closed.port(), 0);
    const std::uint16_t closed_port = closed.port();
    LoopbackServer teapot([](ServerConn& c) { testing::ws_accept(c, "HTTP/1.1 418 I'm a teapot"); });
    LoopbackServer huge([](ServerConn& c) {
        // A binary frame header that announces 0x100001 bytes, one more than 1 MiB, with no
        // payload behind it. The client has to refuse it on the announced length alone.
        if (testing::ws_accept(c)) c.write(Bytes{0x82, 0x7F, 0, 0, 0, 0, 0, 0x10, 0, 1});
        c.read_to_end();
    });
    const std::pair<std::string, std::string> cases[] = {
        {"http://127.0.0.1/api/traffic", "bad relay URL http://127.0.0.1/api/traffic"},
        {"ws://nonexistent.invalid/api/traffic", "cannot resolve the relay"},
        {"ws://127.0.0.1:" + std::to_string(closed_port) + "/api/traffic", "Connection refused"},
        {teapot.url(), "relay answered 'HTTP/1.1 418 I'm a teapot'"},
        {huge.url(), "frame too large"},
    };
    for (const auto& [url, error] : cases) {
        SCOPED_TRACE(url);
        log_.clear();
        auto online = Online::start(url, "xpc1", true, "k", quick());
        // The 0.1 s line is logged after the second failure, so by then the 0.05 s line is
        // complete and the client has proved that it tries again. Later waits are 0.2 s, so the
        // count stays at one.
        ASSERT_TRUE(eventually([&] { return lines_with(log(), "retrying in 0.1 s").size() == 1; }));
        EXPECT_EQ(online->error(), error);
        EXPECT_EQ(lines_with(log_, "retrying in 0.05 s"),
                  std::vector<std::string>{"online: " + error + " - retrying in 0.05 s"});
    }
}

// The port comes in host order and is swapped here. `length` tells how much of `address` is in
// use; `dotted` has to be a numeric IPv4 address, since inet_pton does not resolve names.
ResolvedAddress loopback(const char* dotted, std::uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    ::inet_pton(AF_INET, dotted, &in.sin_addr);
    ResolvedAddress out;
    std::memcpy(&out.address, &in, sizeof in);
    out.length = sizeof in;
    out.family = AF_INET;
    return out;
}

// A relay name that stands for these loopback addresses, in this order, on the URL's port.
RelayLookup name_for(std::vector<const char*> dotted) {
    // The capture copies the pointers, not the characters, so the strings must outlive the lookup.
    // The callers pass literals.
    return [dotted](const StreamOptions& o) -> Result<std::vector<ResolvedAddress>> {
        std::vector<ResolvedAddress> out;
        for (const char* d : dotted) out.push_back(loopback(d, o.port));
        return out;
    };
}

TEST_F(RelayTest, EachAddressOfTheNameIsTriedBeforeTheRetryWait) {
    // The test servers listen on 127.0.0.1 only: the same port on 127.0.0.2 refuses.
    RecordingRelay relay;
    const std::string port = std::to_string(relay.server.port());
    {
        // The refusing address comes first, so a connection proves that the client moved on to the
        // second one, and the absence of a retry line proves that it did so without waiting.
        auto online = Online::start(relay.server.url(), "xpc1", true, "k", quick(), name_for({"127.0.0.2", "127.0.0.1"}));
        ASSERT_TRUE(eventually([&] { return online->connected(); })) << online->error().value_or("");
        EXPECT_EQ(lines_with(log(), "online: 127.0.0."),
                  std::vector<std::string>{"online: 127.0.0.2:" + port + ": Connection refused - trying the next address"});
        EXPECT_TRUE(lines_with(log_, "retrying").empty());
        EXPECT_EQ(relay.request_count(), 1u);
    }
    log_.clear();
    {
        // None takes us: one wait after trying them all, with the first address's failure.
        LoopbackServer teapot([](ServerConn& c) { testing::ws_accept(c, "HTTP/1.1 418 I'm a teapot"); });
        const std::string teapot_port = std::to_string(teapot.port());
        auto online = Online::start(teapot.url(), "xpc1", true, "k", quick(), name_for({"127.0.0.1", "127.0.0.2"}));
        ASSERT_TRUE(eventually([&] { return lines_with(log(), "retrying in 0.05 s").size() == 1; }));
        online.reset();
        // Only the lines about single addresses contain the port in this form; the summary line
        // with the retry delay does not. A second round may already have begun, hence at least
        // two.
        const auto tried = lines_with(log(), ":" + teapot_port + ": ");
        ASSERT_GE(tried.size(), 2u);
        EXPECT_EQ(tried[0], "online: 127.0.0.1:" + teapot_port +
                                ": relay answered 'HTTP/1.1 418 I'm a teapot' - trying the next address");
        // No "trying the next address" here, because this was the last one.
        EXPECT_EQ(tried[1], "online: 127.0.0.2:" + teapot_port + ": Connection refused");
        EXPECT_EQ(lines_with(log_, "retrying")[0], "online: relay answered 'HTTP/1.1 418 I'm a teapot' - retrying in 0.05 s");
    }
    log_.clear();
    {
        // A relay that refused the pilot speaks for every node behind the name.
        LoopbackServer refusing([](ServerConn& c) { testing::ws_accept(c, "HTTP/1.1 401 Unauthorized"); });
        auto online = Online::start(refusing.url(), "xpc1", true, "k", quick(), name_for({"127.0.0.1", "127.0.0.2"}));
        ASSERT_TRUE(eventually([&] { return online->error().has_value(); }));
        // A 401 ends the search at the first address, so the second is never tried and the relay
        // sees a single connection.
        EXPECT_EQ(online->failure()->kind, ErrorKind::unauthorized);
        EXPECT_TRUE(lines_with(log(), "trying the next address").empty());
        EXPECT_EQ(refusing.accept_times().size(), 1u);
    }
}

// reset() runs the destructor of Online in this thread, so the time measured is how long a caller
// dropping the client is held up.
double seconds_to_drop(std::unique_ptr<Online>& online) {
    const auto start = std::chrono::steady_clock::now();
    online.reset();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A relay that upgrades, then never reads again and pings every 20 ms.
void stalled_reader(ServerConn& c) {
    if (!testing::ws_accept(c)) return;
    // Ends when the client's side is gone and a write fails, or when the server is being stopped.
    while (!c.stopping() && c.write(server_frame(opcode::ping, "are you there")))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// A relay that answers the upgrade one byte every 20 ms.
void dripping_answer(ServerConn& c) {
    if (!c.read_head()) return;
    // The answer is 56 bytes long, so at 20 ms each it takes about 1.1 s, while no single gap
    // between bytes is long.
    for (char ch : std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n")) {
        if (c.stopping() || !c.write(std::string(1, ch))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Fills every buffer between us and a relay that does not read, so the thread waits in a send.
void queue_more_than_the_buffers_hold(Online& online) {
    // 24 messages of 1 MiB each. The count stays below the 64 that the outgoing queue keeps, so
    // none of them is pushed out before it can be sent.
    for (int i = 0; i < 24; ++i) online.send_bin(Bytes(1 << 20, 0x55));
}

TEST_F(RelayTest, DropReturnsAtOnceWhateverTheRelayDoes) {
    // Every wait has a long limit here: only the stop can end it.
    RelayTiming slow = quick();
    slow.handshake_timeout = 30;
    slow.send_timeout = 30;
    slow.first_retry = 30;

    RecordingRelay healthy;
    LoopbackServer silent([](ServerConn& c) { c.read_to_end(); });
    LoopbackServer dripping(dripping_answer);
    LoopbackServer stalled(stalled_reader);
    LoopbackServer dropper([](ServerConn&) {});
    struct Case {
        const char* what;
        LoopbackServer& server;
        // Polled until true. The stalled case fills the buffers from inside it, so it first checks
        // for a connection, as messages queued earlier would be dropped.
        std::function<bool(Online&)> ready;  // the thread has reached the wait to cut short
    };
    const Case cases[] = {
        {"connected", healthy.server, [](Online& o) { return o.connected(); }},
        {"accepts and never answers", silent, [&](Online&) { return silent.accept_times().size() == 1; }},
        {"drips its answer", dripping, [&](Online&) { return dripping.accept_times().size() == 1; }},
        {"upgrades, stops reading and pings",
         stalled,
         [](Online& o) {
             // Queueing and returning true happen in the same call, so the messages are queued at
             // the moment the connection is first seen.
             if (!o.connected()) return false;
             queue_more_than_the_buffers_hold(o);
             return true;
         }},
        {"waiting to retry", dropper, [](Online& o) { return o.error().has_value(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto online = Online::start(c.server.url(), "xpc1", true, "k", slow);
        ASSERT_TRUE(eventually([&] { return c.ready(*online); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // deep inside the wait
        // Far below the 30 s limits set above, so a destructor that waited for one of them to run
        // out would fail clearly.
        EXPECT_LT(seconds_to_drop(online), 0.1);
    }
    // Leaving of its own accord, the thread still says goodbye to a relay that listens.
    ASSERT_TRUE(eventually([&] { return !healthy.all_frames().empty(); }));
    EXPECT_EQ(healthy.all_frames().back().op, opcode::close);
}

TEST_F(RelayTest, HandshakeAndSendsHaveDeadlinesThatLeadToRetries) {
    RelayTiming t = quick();
    t.handshake_timeout = 0.3;
    t.send_timeout = 0.3;
    // Keeps a second attempt out of the test, so that exactly one retry line can be expected.
    t.first_retry = 30;
    {
        // The whole answer would take over a second; the handshake gets 0.3 s for all of it.
        LoopbackServer dripping(dripping_answer);
        auto online = Online::start(dripping.url(), "xpc1", true, "k", t);
        ASSERT_TRUE(eventually([&] { return online->error().has_value(); }));
        EXPECT_EQ(online->error(), "timed out");
        // The connection was accepted early, so the time that ran out was spent in the handshake
        // and not on connecting.
        EXPECT_LT(dripping.accept_times().at(0), 0.2);
        EXPECT_EQ(lines_with(log(), "retrying"), std::vector<std::string>{"online: timed out - retrying in 30 s"});
    }
    log_.clear();
    {
        LoopbackServer stalled(stalled_reader);
        auto online = Online::start(stalled.url(), "xpc1", true, "k", t);
        // The upgrade succeeds here, so the error that follows comes from the sends that the relay
        // never reads.
        ASSERT_TRUE(eventually([&] { return online->connected(); }));
        queue_more_than_the_buffers_hold(*online);
        ASSERT_TRUE(eventually([&] { return online->error().has_value(); }));
        EXPECT_EQ(online->error(), "write timed out");
        EXPECT_FALSE(online->connected());
        EXPECT_EQ(lines_with(log(), "retrying"),
                  std::vector<std::string>{"online: write timed out - retrying in 30 s"});
    }
}

TEST_F(RelayTest, SecureRelayWithTestAuthority) {
    if (!testing::test_pki().ok) GTEST_SKIP() << testing::test_pki().error;
    // Has to come before Online::start, as the relay's certificate is signed by the test authority
    // and the client begins to connect on its own.
    set_extra_roots_for_tests(testing::test_pki().ca_pem);
    RecordingRelay relay;
    LoopbackServer secure(
        [](ServerConn& c) {
            if (testing::ws_accept(c)) c.write(server_frame(opcode::binary, Packet{Bye{5}}.encode()));
            // Sends each binary payload back, so the state sent below returns as a received
            // packet. This checks both directions through TLS.
            while (auto f = c.read_frame())
                if (f->op == opcode::binary) c.write(server_frame(opcode::binary, f->payload));
        },
        testing::test_pki().ip_server);
    auto online = Online::start(secure.url(), "xpc1", true, "k", quick());
    ASSERT_TRUE(eventually([&] { return online->connected(); })) << online->error().value_or("");
    online->send_state(Packet{Bye{8}}.encode());
    std::vector<Packet> got;
    ASSERT_TRUE(eventually([&] {
        for (Received& r : online->drain()) got.push_back(std::move(r.packet));
        return got.size() >= 2;
    }));
    EXPECT_EQ(got, (std::vector<Packet>{Packet{Bye{5}}, Packet{Bye{8}}}));
    online.reset();
    set_extra_roots_for_tests("");
}

TEST_F(RelayTest, SecureRelayByHostName) {
    if (!testing::test_pki().ok) GTEST_SKIP() << testing::test_pki().error;
    if (!localhost_is_ipv4_loopback()) GTEST_SKIP() << "localhost does not resolve to 127.0.0.1 first here";
    set_extra_roots_for_tests(testing::test_pki().ca_pem);
    const auto by_name = [](const LoopbackServer& s) { return "wss://localhost:" + std::to_string(s.port()) + "/api/traffic"; };
    {
        LoopbackServer named([](ServerConn& c) {
            if (testing::ws_accept(c)) c.read_to_end();
        }, testing::test_pki().localhost_server);
        auto online = Online::start(by_name(named), "xpc1", true, "k", quick());
        ASSERT_TRUE(eventually([&] { return online->connected(); })) << online->error().value_or("");
    }
    {
        // The certificate comes from the same trusted authority but names another host, so the
        // only thing that can fail is the comparison with the name in the URL.
        LoopbackServer other([](ServerConn& c) {
            if (testing::ws_accept(c)) c.read_to_end();
        }, testing::test_pki().wrong_name_server);
        auto online = Online::start(by_name(other), "xpc1", true, "k", quick());
        ASSERT_TRUE(eventually([&] { return online->error().has_value(); }));
        // Looks for a part of the message, because the rest of its wording is not what this test
        // is about.
        EXPECT_NE(online->error()->find("hostname mismatch"), std::string::npos) << *online->error();
        EXPECT_FALSE(online->connected());
    }
    set_extra_roots_for_tests("");
}

}  // namespace
}  // namespace corvane::online
