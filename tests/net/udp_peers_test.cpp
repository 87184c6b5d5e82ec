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

SocketAddress addr(int host, unsigned short port = 49505) {
    return SocketAddress::ipv4(("192.0.2." + std::to_string(host)).c_str(), port);
}

// An address that sent `n` packets a second apart from time t0 on.
void heard(UdpPeers& link, const SocketAddress& from, double t0, int n) {
    for (int i = 0; i < n; ++i) note_sender(link, from, t0 + i);
}

TEST(AnsweredPeers, LiveAfterThreePacketsOverASecondThenExpireAfterTwoTenOrSixtySeconds) {
    UdpPeers link;
    link.resolved->addresses = {addr(8)};
    note_sender(link, addr(6), 0.0);   // one forged-looking packet: on probation
    note_sender(link, addr(7), 0.0);
    note_sender(link, addr(7), 0.5);
    note_sender(link, addr(7), 0.9);   // three packets, but not yet a second apart
    ASSERT_EQ(link.answered.size(), 2u);
    EXPECT_FALSE(link.answered[0].live());
    EXPECT_FALSE(link.answered[1].live());
    note_sender(link, addr(7), 1.0);
    EXPECT_TRUE(link.answered[1].live());
    expire_answered(link, 1.9);
    EXPECT_EQ(link.answered.size(), 2u);
    expire_answered(link, 2.0);  // the one on probation goes after 2 s of silence
    ASSERT_EQ(link.answered.size(), 1u);
    EXPECT_EQ(link.answered[0].address, addr(7));

    heard(link, addr(8), 0.0, 11);
    expire_answered(link, 10.9);
    EXPECT_EQ(link.answered.size(), 2u);
    expire_answered(link, 11.0);  // the live one goes after 10 s, the configured one stays
    ASSERT_EQ(link.answered.size(), 1u);
    EXPECT_EQ(link.answered[0].address, addr(8));
    expire_answered(link, 69.9);
    EXPECT_EQ(link.answered.size(), 1u);
    expire_answered(link, 70.0);
    EXPECT_TRUE(link.answered.empty());
}

TEST(AnsweredPeers, AFullListEvictsOneOnProbationBeforeAnyLiveOneAndThenTheQuietest) {
    UdpPeers link;
    heard(link, addr(1), 0.0, 3);
    for (int i = 0; i < 300; ++i) note_sender(link, addr(i % 250 + 2, static_cast<unsigned short>(1000 + i)), 3.0 + i);
    ASSERT_EQ(link.answered.size(), UdpPeers::answered_limit);
    const auto has = [&](const SocketAddress& address) {
        return std::any_of(link.answered.begin(), link.answered.end(), [&](const auto& a) { return a.address == address; });
    };
    EXPECT_TRUE(has(addr(1))) << "the live copy stays, however quiet";
    // of the ones on probation, the quietest went
    EXPECT_EQ(std::count_if(link.answered.begin(), link.answered.end(),
                            [](const auto& a) { return !(a.address == addr(1)) && a.last_time < 3.0 + 45; }),
              0);
    EXPECT_TRUE(has(addr(299 % 250 + 2, 1299)));
    EXPECT_TRUE(std::is_sorted(link.answered.begin(), link.answered.end(),
                               [](const auto& a, const auto& b) { return AddressLess{}(a.address, b.address); }));

    UdpPeers live;
    for (int i = 0; i < 300; ++i) heard(live, addr(i % 250, static_cast<unsigned short>(1000 + i)), i, 3);
    EXPECT_EQ(live.answered.size(), UdpPeers::answered_limit);
    EXPECT_EQ(std::count_if(live.answered.begin(), live.answered.end(),
                            [](const auto& a) { return a.first_time < 44.0; }),
              0) << "among live ones, the quietest went";
}

TEST(AnsweredPeers, AConfiguredPeerThatAnswersIsATargetOnceAndOneOnProbationIsNone) {
    UdpPeers link;
    link.resolved->addresses = {addr(1), addr(2)};
    heard(link, addr(2), 0.0, 3);
    heard(link, addr(3), 0.0, 3);
    heard(link, addr(2, 5000), 0.0, 3);  // another port is another address
    note_sender(link, addr(4), 2.0);
    const auto targets = peer_targets(link);
    EXPECT_EQ(targets, (std::vector<SocketAddress>{addr(1), addr(2), addr(3), addr(2, 5000)}));
}

TEST(SocketAddressText, Ipv4AndIpv6) {
    EXPECT_EQ(addr(7).to_string(), "192.0.2.7:49505");
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(7000);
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
    Listener listener;
    UdpPeers link;
    const auto to = SocketAddress::ipv4("127.0.0.1", listener.port);
    send_repeated(net->get(), link, {1, 2, 3}, to, 1.0);
    EXPECT_EQ(listener.count(50), 1);
    flush_outbox(net->get(), link, 1.05);  // too early
    EXPECT_EQ(listener.count(20), 0);
    for (double t : {1.101, 1.202, 1.303}) flush_outbox(net->get(), link, t);
    EXPECT_EQ(listener.count(50), 3);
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
    auto second = Net::open(probe.port);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), testing::address_in_use_text());
}

TEST(ResolvePeers, NamesAndNumbersInLineOrder) {
    auto peers = std::make_shared<ResolvedPeers>();
    resolve_peers(peers, {"localhost:5000", "127.0.0.1:49505"});
    std::vector<SocketAddress> found;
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
