/*
 * Exercises the list of UDP peers, at first without a socket: an address enters it by sending, is
 * proven by echoing a nonce, expires with silence and can be evicted when the list is full.
 * Targets for outgoing packets are drawn from the configured peers and that list, an unproven
 * address being held to the credit its own packets earned. Time is a plain number of seconds
 * handed to the calls, so a minute of silence costs no real time. The later tests use loopback
 * sockets for repeated packets, a taken port and name lookup.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/socket_io.h"
#include "net/udp_peers.h"
#include "net/net.h"
#include "socket_texts.h"

namespace corvane {
namespace {

// These hosts lie in a range reserved for documentation. The number is the last octet, so tests
// with larger counters fold it with % 250 and vary the port.
SocketAddress addr(int host, unsigned short port = 49505) {
    return SocketAddress::ipv4(("192.0.2." + std::to_string(host)).c_str(), port);
}

// Only sizes matter here: note_sender is given a byte count, not a packet.
constexpr std::size_t state_bytes = 97;
constexpr std::size_t hello_bytes = 60;

// An address that sent `n` packets of a State's size a second apart from time t0 on.
void heard(UdpPeers& link, const SocketAddress& from, double t0, int n) {
    for (int i = 0; i < n; ++i) note_sender(link, from, state_bytes, t0 + i);
}

// A copy's echo of the challenge we would send to `from`.
ReceivedProbe echo_from(const UdpPeers& link, const SocketAddress& from, double now) {
    // The nonce is kept from the challenge, so now decides which period it belongs to. The id
    // becomes 2, distinct from the 1 that the tests hand to challenge_for and answer_probe.
    Probe echo = challenge_for(link, from, 1, now);
    echo.kind = Probe::Kind::echo;
    echo.id = 2;
    return {from, echo};
}

TEST(AnsweredPeers, AnEchoOfOurNonceFromItsAddressProvesItNothingElseDoes) {
    UdpPeers link;
    const SocketAddress copy = addr(7), other = addr(8);
    // The result tells the caller whether to send a challenge. Being heard, however often, proves
    // nothing.
    EXPECT_TRUE(note_sender(link, copy, state_bytes, 10.0)) << "a new address is challenged at once";
    EXPECT_FALSE(note_sender(link, copy, state_bytes, 10.5)) << "and not again within a second";
    EXPECT_TRUE(note_sender(link, copy, state_bytes, 11.0));
    EXPECT_FALSE(trusted_address(link, {}, copy));

    // Each of the next three echoes is wrong in one way, and none may prove the address. With
    // nullptr there is no link to send through, yet a right echo is still recorded further down.
    ReceivedProbe wrong = echo_from(link, copy, 10.0);
    ++wrong.probe.nonce;
    answer_probe(nullptr, link, wrong, 1, 10.1);
    answer_probe(nullptr, link, {copy, echo_from(link, other, 10.0).probe}, 1, 10.1);  // another's nonce
    answer_probe(nullptr, link, echo_from(link, copy, 10.0 - 2 * UdpPeers::nonce_period), 1, 10.1);  // too old
    EXPECT_FALSE(trusted_address(link, {}, copy));

    // Sent late in one period, echoed early in the next.
    answer_probe(nullptr, link, echo_from(link, copy, UdpPeers::nonce_period - 0.1), 1, UdpPeers::nonce_period + 0.1);
    EXPECT_TRUE(trusted_address(link, {}, copy));
    EXPECT_FALSE(note_sender(link, copy, state_bytes, 12.0)) << "a proven address is not challenged";
    EXPECT_TRUE(trusted_address(link, {other}, other)) << "a configured peer needs no proof";

    UdpPeers another_run;  // another key: our nonce for the same address differs
    EXPECT_NE(challenge_for(another_run, copy, 1, 10.0).nonce, challenge_for(link, copy, 1, 10.0).nonce);
}

TEST(AnsweredPeers, ExpireAfterOneTenOrSixtySecondsOfSilence) {
    UdpPeers link;
    // Filled in by hand, without a lookup, so that addr(8) counts as configured.
    link.resolved->addresses = {addr(8)};
    note_sender(link, addr(6), state_bytes, 0.0);  // not proven
    note_sender(link, addr(7), state_bytes, 0.0);
    answer_probe(nullptr, link, echo_from(link, addr(7), 0.0), 1, 0.0);
    note_sender(link, addr(8), state_bytes, 0.0);
    // All three were last heard at 0.0, so each pair of calls sits just before and on a limit: 0.9
    // and 1.0 for addr(6), 9.9 and 10.0 for addr(7), 59.9 and 60.0 for addr(8). Silence equal to
    // the limit is enough to expire.
    expire_answered(link, 0.9);
    EXPECT_EQ(link.answered.size(), 3u);
    expire_answered(link, 1.0);
    ASSERT_EQ(link.answered.size(), 2u);
    expire_answered(link, 9.9);
    EXPECT_EQ(link.answered.size(), 2u);
    expire_answered(link, 10.0);  // the proven one goes after 10 s, the configured one stays
    ASSERT_EQ(link.answered.size(), 1u);
    EXPECT_EQ(link.answered[0].address, addr(8));
    expire_answered(link, 59.9);
    EXPECT_EQ(link.answered.size(), 1u);
    expire_answered(link, 60.0);
    EXPECT_TRUE(link.answered.empty());
}

TEST(AnsweredPeers, AFullListEvictsOneNotProvenBeforeAnyProvenOneAndThenTheQuietest) {
    UdpPeers link;
    // Proven by an echo alone at 0.0, this is the quietest entry of all, so eviction by silence
    // alone would take it first.
    answer_probe(nullptr, link, echo_from(link, addr(1), 0.0), 1, 0.0);
    for (int i = 0; i < 300; ++i) {
        // The port keeps all 300 distinct: i = 0 and i = 250 share host 2 but use ports 1000 and
        // 1250.
        note_sender(link, addr(i % 250 + 2, static_cast<unsigned short>(1000 + i)), state_bytes, 3.0 + i);
    }
    // 301 addresses came in. The bound of 45 below fits a limit of 256: with i = 0 to 44 gone, 255
    // unproven ones and the proven one remain.
    ASSERT_EQ(link.answered.size(), UdpPeers::answered_limit);
    const auto has = [&](const SocketAddress& address) {
        return std::any_of(link.answered.begin(), link.answered.end(), [&](const auto& a) { return a.address == address; });
    };
    EXPECT_TRUE(has(addr(1))) << "the proven copy stays, however quiet";
    // of the ones not proven, the quietest went
    EXPECT_EQ(std::count_if(link.answered.begin(), link.answered.end(),
                            [](const auto& a) { return !(a.address == addr(1)) && a.last_time < 3.0 + 45; }),
              0);
    // The last sender, i = 299, has host 299 % 250 + 2 = 51 and port 1299.
    EXPECT_TRUE(has(addr(299 % 250 + 2, 1299)));
    EXPECT_TRUE(std::is_sorted(link.answered.begin(), link.answered.end(),
                               [](const auto& a, const auto& b) { return AddressLess{}(a.address, b.address); }));

    // Here 300 proven entries less 44 give the same 256, so those from i = 0 to 43 must be gone.
    UdpPeers proven;
    for (int i = 0; i < 300; ++i) {
        answer_probe(nullptr, proven, echo_from(proven, addr(i % 250, static_cast<unsigned short>(1000 + i)), i), 1, i);
    }
    EXPECT_EQ(proven.answered.size(), UdpPeers::answered_limit);
    EXPECT_EQ(std::count_if(proven.answered.begin(), proven.answered.end(),
                            [](const auto& a) { return a.last_time < 44.0; }),
              0) << "among proven ones, the quietest went";
}

TEST(AnsweredPeers, AConfiguredPeerThatAnswersIsATargetOnceAndOneNotProvenOnlyWithinItsCredit) {
    UdpPeers link;
    link.resolved->addresses = {addr(1), addr(2)};
    heard(link, addr(2), 0.0, 3);
    for (const SocketAddress& a : {addr(3), addr(2, 5000)}) {  // another port is another address
        answer_probe(nullptr, link, echo_from(link, a, 0.0), 1, 0.0);
    }
    note_sender(link, addr(4), hello_bytes, 2.0);  // its credit went on the challenge
    // addr(1) is a target though it never sent, and addr(2) appears once though it is both
    // configured and heard.
    EXPECT_EQ(peer_targets(link, state_bytes), (std::vector<SocketAddress>{addr(1), addr(2), addr(3), addr(2, 5000)}));
    note_sender(link, addr(4), state_bytes, 2.1);
    // Its credit: the Hello's and the State's bytes less the challenge's, one datagram.
    const std::size_t credit = hello_bytes + state_bytes - Probe::size;
    // The order of these calls matters, because peer_targets charges what it grants. Refusing
    // credit + 1 leaves the credit whole, the next call uses all of it, and then neither a byte
    // nor a datagram is left. Two datagrams came and one challenge went out, so there was one to
    // spend.
    EXPECT_EQ(peer_targets(link, credit + 1).size(), 4u) << "more bytes than it sent";
    EXPECT_EQ(peer_targets(link, credit).size(), 5u);
    EXPECT_EQ(peer_targets(link, 1).size(), 4u) << "one datagram for one";
}

// What goes to a forged address that a flood names, against what the flood sent from it, while
// we send a State 20 times a second, a Hello every 2 s and hits to it: never more than what came,
// in bytes or in datagrams, and nothing once it is quiet.
TEST(AnsweredPeers, AForgedAddressIsSentNoMoreThanItSent) {
    struct Pattern {
        const char* name;
        std::vector<double> times;  // s: its packets, each a Hello
    };
    std::vector<Pattern> patterns{{"one Hello", {1.0}}, {"three over 1.2 s, then one every 8 s", {1.0, 1.6, 2.2}},
                                  {"one every 2 s", {}}};
    // The second pattern goes on at 10.2, 18.2 and so on to 58.2, the third runs from 1.0 to 59.0.
    // The run lasts 70 s, so each ends in silence.
    for (double t = 10.2; t < 60; t += 8) patterns[1].times.push_back(t);
    for (double t = 1.0; t < 60; t += 2) patterns[2].times.push_back(t);
    const SocketAddress victim = addr(9);
    for (const Pattern& p : patterns) {
        UdpPeers link;
        std::size_t got_bytes = 0, got = 0, sent_bytes = 0, sent = 0;
        double quiet_sent = 0;
        std::size_t next = 0;
        const auto send = [&](std::size_t bytes, double now) {
            // Asking for targets is what charges the credit, so this is called once for each
            // packet that would go out.
            const auto to = peer_targets(link, bytes);
            if (std::find(to.begin(), to.end(), victim) == to.end()) return;
            sent_bytes += bytes;
            ++sent;
            // Measured from the pattern's final packet, so pauses between packets do not count as
            // quiet here.
            if (now - p.times.back() > UdpPeers::unproven_lifetime) ++quiet_sent;
        };
        // 4200 frames at 60 a second: every third sends a State, 20 a second, and every 120th a
        // Hello, one in 2 s.
        for (int frame = 0; frame < 60 * 70; ++frame) {
            const double now = frame / 60.0;
            // Arrivals are handled before sends, so a packet's credit can be used in the frame it
            // lands in.
            for (; next < p.times.size() && p.times[next] <= now; ++next) {
                got_bytes += hello_bytes;
                ++got;
                if (note_sender(link, victim, hello_bytes, now)) {
                    sent_bytes += Probe::size;
                    ++sent;
                }
            }
            if (frame % 3 == 0) send(state_bytes, now);
            if (frame % 120 == 0) send(hello_bytes, now);
            expire_answered(link, now);
        }
        EXPECT_LE(sent_bytes, got_bytes) << p.name;
        EXPECT_LE(sent, got) << p.name;
        // Without this, a link that sent nothing at all would pass the checks above.
        EXPECT_GE(sent, 1u) << p.name << ": challenged";
        EXPECT_EQ(quiet_sent, 0) << p.name;
    }
}

TEST(SocketAddressText, Ipv4AndIpv6) {
    EXPECT_EQ(addr(7).to_string(), "192.0.2.7:49505");
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(7000);
    // The expected text has brackets because the address's own colons would run into the port's.
    inet_pton(AF_INET6, "2001:db8::1", &in6.sin6_addr);
    EXPECT_EQ(SocketAddress::from(reinterpret_cast<sockaddr*>(&in6), sizeof in6).to_string(), "[2001:db8::1]:7000");
}

// A plain socket on 127.0.0.1 that counts what arrives.
struct Listener {
    int fd = open_socket(AF_INET, SOCK_DGRAM, 0);
    unsigned short port = 0;
    Listener() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~Listener() { close_socket(fd); }
    // Counts until wait_ms pass with nothing new, so the wait is a gap and not the total time. It
    // also empties the socket, so the next count starts afresh.
    int count(int wait_ms) const {
        int n = 0;
        PollItem p = poll_item(fd, POLLIN);
        while (poll_sockets(&p, 1, wait_ms) > 0) {
            char buffer[64];
            if (receive_bytes(fd, buffer, sizeof buffer) > 0) ++n;
        }
        return n;
    }
};

TEST(Outbox, ARepeatedPacketGoesOutFourTimesATenthOfASecondApartThenIsForgotten) {
    auto net = Net::open(0);
    ASSERT_TRUE(net.ok()) << net.error();
    Listener listener, other;
    UdpPeers link;
    const auto to = SocketAddress::ipv4("127.0.0.1", listener.port);
    link.resolved->addresses = {to};
    // The first copy goes out within this call; the outbox holds the entry for the other three.
    send_repeated(net->get(), link, {1, 2, 3}, to, 1.0);
    EXPECT_EQ(listener.count(50), 1);
    flush_outbox(net->get(), link, 1.05);  // too early
    EXPECT_EQ(listener.count(20), 0);
    // Each step is 0.101 s, a little over the tenth, so rounding cannot leave a repeat just short
    // of due.
    for (double t : {1.101, 1.202, 1.303}) flush_outbox(net->get(), link, t);
    EXPECT_EQ(listener.count(50), 3);
    EXPECT_TRUE(link.outbox.empty());

    // An address not proven hears it only within its credit: the one datagram it sent.
    const auto forged = SocketAddress::ipv4("127.0.0.1", other.port);
    note_sender(link, forged, Probe::size, 1.5);  // the challenge's worth, spent on it
    // Three bytes are exactly the size of {5, 6, 7}, and this one datagram pays for one send. The
    // later flushes find no credit, yet the entry still runs out and leaves the outbox.
    note_sender(link, forged, 3, 1.5);
    send_repeated(net->get(), link, {5, 6, 7}, forged, 1.5);
    for (double t : {1.601, 1.702, 1.803}) flush_outbox(net->get(), link, t);
    EXPECT_EQ(other.count(50), 1);
    EXPECT_TRUE(link.outbox.empty());

    // Without a link the entry waits, its count untouched.
    send_repeated(nullptr, link, {4}, to, 2.0);
    ASSERT_EQ(link.outbox.size(), 1u);
    EXPECT_EQ(link.outbox[0].remaining, UdpPeers::repeat_count);
}

TEST(Net, ASecondLinkOnTheSamePortFailsWithTheReason) {
    auto first = Net::open(0);
    ASSERT_TRUE(first.ok());
    Listener probe;  // learn a port that is surely taken: the listener's
    // The clash is with the listener's socket, not with first, which sits on a port the system
    // chose.
    auto second = Net::open(probe.port);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), testing::address_in_use_text());
}

TEST(ResolvePeers, NamesAndNumbersInLineOrder) {
    auto peers = std::make_shared<ResolvedPeers>();
    resolve_peers(peers, {"localhost:5000", "127.0.0.1:49505"});
    std::vector<SocketAddress> found;
    // The lookup runs beside the test, so its result is copied under the mutex, at most 200 times
    // 10 ms apart, about 2 s. The loop stops at the first list that is not empty, so both
    // addresses must appear together.
    for (int i = 0; i < 200 && found.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard lock(peers->mutex);
        found = peers->addresses;
    }
    EXPECT_EQ(found, (std::vector<SocketAddress>{SocketAddress::ipv4("127.0.0.1", 5000),
                                                 SocketAddress::ipv4("127.0.0.1", 49505)}));
}

}  // namespace
}  // namespace corvane
