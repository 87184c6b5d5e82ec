#pragma once

// Whom the direct link sends to: the resolved peer lines of the settings, every address that
// showed itself a live copy by its packets, and the packets that go out several times. An
// address that sent only a packet or two is on probation: it hears nothing but our Hello, once
// in 2 s at most, so that a forged source address earns about one packet for one.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "net/socket_address.h"
#include "net/net.h"

namespace corvane {

// Replaced whole by the resolver thread, copied by the sender.
struct ResolvedPeers {
    std::mutex mutex;
    std::vector<SocketAddress> addresses;
};

// Starts a detached resolver thread "xp-corvane-dns" for these "host:port" lines: for each, in
// order, the first IPv4 address or else the first of any family; failures are queued as log
// lines and skipped. When all are done the list is replaced.
void resolve_peers(std::shared_ptr<ResolvedPeers> peers, std::vector<std::string> lines);

struct UdpPeers {
    // Addresses that answered us, with the time of their latest packet. Bounded, because forged
    // source addresses cost an attacker nothing: past the limit the quietest one is forgotten.
    static constexpr std::size_t answered_limit = 256;
    // A copy that follows the rules sends at least twice a second, so an address silent for 10 s
    // is no longer answered. A configured peer that answers keeps the minute. One still on
    // probation (not yet live) is forgotten after 2 s of silence.
    static constexpr double answered_lifetime = 10.0;
    static constexpr double configured_lifetime = 60.0;
    static constexpr double probation_lifetime = 2.0;
    // Live: at least this many packets, spread over at least this long.
    static constexpr std::uint32_t live_packets = 3;
    static constexpr double live_span = 1.0;  // s
    static constexpr double probation_interval = 2.0;  // s between two Hellos to one address on probation
    static constexpr double resolve_interval = 60.0;  // s between two resolutions of the peer names
    static constexpr double outbox_interval = 0.1;
    static constexpr std::uint8_t repeat_count = 4;

    struct Answered {
        SocketAddress address;
        double first_time = 0;  // s: its first packet since it was noted
        double last_time = 0;   // s: its latest packet
        std::uint32_t packets = 0;
        double next_probe = 0;  // s: when it may hear our Hello again while on probation

        bool live() const { return packets >= live_packets && last_time - first_time >= live_span; }
    };
    struct Repeat {
        std::vector<std::uint8_t> bytes;
        SocketAddress address;
        std::uint8_t remaining;
    };

    std::shared_ptr<ResolvedPeers> resolved = std::make_shared<ResolvedPeers>();
    std::vector<Answered> answered;  // in address order (AddressLess)
    std::vector<Repeat> outbox;
    double next_outbox_send = 0.0;
};

// Every address to send to: the resolved peers, then the live answered ones not among them.
std::vector<SocketAddress> peer_targets(UdpPeers& link);

// One datagram to every peer; nothing without a link.
void send_to_peers(const Net* net, UdpPeers& link, std::span<const std::uint8_t> bytes);

// Our Hello: to every peer, and to each address on probation that may hear one now.
void send_hello_to_peers(const Net* net, UdpPeers& link, std::span<const std::uint8_t> hello, double now);

// Sends the packet now and three more times about 0.1 s apart.
void send_repeated(const Net* net, UdpPeers& link, std::vector<std::uint8_t> bytes, const SocketAddress& to,
                   double now);
void flush_outbox(const Net* net, UdpPeers& link, double now);

void note_sender(UdpPeers& link, const SocketAddress& from, double now);
void expire_answered(UdpPeers& link, double now);

}  // namespace corvane
