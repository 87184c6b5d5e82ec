#pragma once

// Whom the direct link sends to: the resolved peer lines of the settings, every address that
// proved it receives what we send by echoing our challenge, and the packets that go out several
// times. An address that has not proven its return path is answered only while it sends as a
// copy does, and with no more than it sent us: each datagram from it earns one datagram of as many
// bytes back, so a forged source address earns its victim nothing beyond what the forger sent.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "net/socket_address.h"
#include "net/keyed_hash.h"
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

// A key from the system's random source.
HashKey random_hash_key();

struct UdpPeers {
    // Addresses that sent us packets, with the time of their latest. Bounded, because forged
    // source addresses cost an attacker nothing: past the limit the quietest one that has not
    // proven itself is forgotten first.
    static constexpr std::size_t answered_limit = 256;
    // A copy sends at least twice a second, so a proven address silent for 10 s is no longer
    // answered and one not proven after 1 s. A configured peer that answers keeps the minute.
    static constexpr double answered_lifetime = 10.0;
    static constexpr double configured_lifetime = 60.0;
    static constexpr double unproven_lifetime = 1.0;
    // What an address not proven may still be sent: one datagram of as many bytes for each it
    // sent, held for about a second's worth of a copy's packets at most.
    static constexpr std::uint32_t credit_packets_limit = 32;
    static constexpr std::size_t credit_bytes_limit = 4096;
    static constexpr double challenge_interval = 1.0;  // s between two challenges to one address
    // s: a nonce is made from the key, the address and the period it was sent in, and is
    // taken back in that period or the next.
    static constexpr double nonce_period = 30.0;
    static constexpr double resolve_interval = 60.0;  // s between two resolutions of the peer names
    static constexpr double outbox_interval = 0.1;
    static constexpr std::uint8_t repeat_count = 4;

    struct Answered {
        SocketAddress address;
        double last_time = 0;  // s: its latest packet
        bool proven = false;   // it echoed our challenge
        std::uint32_t credit_packets = 0;
        std::size_t credit_bytes = 0;
        double next_challenge = 0;  // s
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
    HashKey nonce_key = random_hash_key();  // one for each run
};

// Every address to send a datagram of `bytes` to: the resolved peers, the proven answered ones
// not among them, and those not proven that have the credit for it, which it spends.
std::vector<SocketAddress> peer_targets(UdpPeers& link, std::size_t bytes);

// One datagram to every peer; nothing without a link.
void send_to_peers(const Net* net, UdpPeers& link, std::span<const std::uint8_t> bytes);

// Sends the packet now and three more times about 0.1 s apart, each time within the address's
// credit when it has not proven itself.
void send_repeated(const Net* net, UdpPeers& link, std::vector<std::uint8_t> bytes, const SocketAddress& to,
                   double now);
void flush_outbox(const Net* net, UdpPeers& link, double now);

// A datagram of `bytes` from `from`; whether it is due a challenge now, which is then counted
// as sent.
bool note_sender(UdpPeers& link, const SocketAddress& from, std::size_t bytes, double now);
void expire_answered(UdpPeers& link, double now);

// Whether `address` is a configured peer or proved its return path.
bool trusted_address(const UdpPeers& link, const std::vector<SocketAddress>& configured, const SocketAddress& address);

// The challenge for `to`, sent as `own_id`.
Probe challenge_for(const UdpPeers& link, const SocketAddress& to, std::uint32_t own_id, double now);

// A probe from `from`: a challenge is echoed (one datagram of the same size for one); an echo of
// our nonce proves the address. Whether it proved an address not proven before.
bool answer_probe(const Net* net, UdpPeers& link, const ReceivedProbe& probe, std::uint32_t own_id, double now);

}  // namespace corvane
