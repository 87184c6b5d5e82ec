/*
 * Decides which addresses a datagram may go to and hands it to the link for them. A detached
 * thread resolves the configured names and swaps in the finished list under its mutex; the rest of
 * UdpPeers has no lock, so calls on one link must not overlap. A sender is recorded by
 * note_sender, which adds to its credit and says when a challenge is due; answer_probe marks it
 * proven once an echo carries the right nonce. The sending functions consult that record.
 */
#include "net/udp_peers.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <system_error>
#include <thread>

#include "base/log_queue.h"
#include "base/socket_io.h"
#include "base/thread_name.h"

namespace corvane {
namespace {

// The address a peer line names, or the resolver's error text.
Result<SocketAddress> resolve_line(const std::string& line) {
    // The last colon splits the line, so "[2001:db8::1]:49505" keeps the colons inside its
    // brackets. Without a colon the whole line is the host and the port stays empty.
    const std::size_t colon = line.rfind(':');
    std::string host = line.substr(0, colon);
    const std::string port = colon == std::string::npos ? "" : line.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    start_sockets();
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) return fail(gai_strerror(rc));
    const addrinfo* chosen = nullptr;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            chosen = a;
            break;
        }
    }
    if (!chosen) chosen = found;
    if (!chosen) {
        ::freeaddrinfo(found);
        return fail("no address");
    }
    // Copied before the list is freed, because `chosen` points into it.
    SocketAddress address = SocketAddress::from(chosen->ai_addr, static_cast<socklen_t>(chosen->ai_addrlen));
    ::freeaddrinfo(found);
    return address;
}

std::vector<SocketAddress> configured_addresses(const UdpPeers& link) {
    std::lock_guard lock(link.resolved->mutex);
    return link.resolved->addresses;
}

bool contains(const std::vector<SocketAddress>& list, const SocketAddress& address) {
    return std::find(list.begin(), list.end(), address) != list.end();
}

}  // namespace

void resolve_peers(std::shared_ptr<ResolvedPeers> peers, std::vector<std::string> lines) {
    try {
        // The thread holds its own reference to the list, so it may outlast the UdpPeers that
        // asked for it.
        std::thread([peers = std::move(peers), lines = std::move(lines)] {
            set_thread_name("xp-corvane-dns");
            std::vector<SocketAddress> found;
            for (const std::string& line : lines) {
                auto address = resolve_line(line);
                if (address) {
                    found.push_back(*address);
                } else {
                    queue_log("cannot resolve peer " + line + ": " + address.error());
                }
            }
            // Locked only after all look-ups, so a slow name server does not hold up the sender. A
            // line that failed this time is missing from the new list, even if it resolved before.
            std::lock_guard lock(peers->mutex);
            peers->addresses = std::move(found);
        }).detach();
    } catch (const std::system_error&) {
        // No thread this time; the next resolution comes a minute later.
    }
}

HashKey random_hash_key() {
    std::random_device random;
    HashKey key{};
    for (std::uint64_t& k : key) k = (std::uint64_t{random()} << 32) | random();
    return key;
}

namespace {

// The entry of `address`, or null; Link is UdpPeers, const or not.
template <typename Link>
auto* answered_at(Link& link, const SocketAddress& address) {
    auto& answered = link.answered;
    const auto found = std::lower_bound(answered.begin(), answered.end(), address, [](const auto& a, const auto& b) {
        return AddressLess{}(a.address, b);
    });
    // The search stops at the first entry not below `address`, which may be another one. The
    // pointer goes into the vector: an insert or erase makes it invalid.
    return found != answered.end() && found->address == address ? &*found : nullptr;
}

// Takes one datagram of `bytes` from the address's credit, when it has that much.
bool spend_credit(UdpPeers::Answered& a, std::size_t bytes) {
    // Both counts must suffice, and a refusal takes nothing: with 3 packets and 300 bytes, a
    // datagram of 200 leaves 2 and 100, and a second one of 200 is refused.
    if (a.credit_packets == 0 || a.credit_bytes < bytes) return false;
    --a.credit_packets;
    a.credit_bytes -= bytes;
    return true;
}

// Whether a datagram of `bytes` may go to `to` now; spends credit where it must.
bool may_send(UdpPeers& link, const std::vector<SocketAddress>& configured, const SocketAddress& to,
              std::size_t bytes) {
    if (contains(configured, to)) return true;
    UdpPeers::Answered* a = answered_at(link, to);
    return a && (a->proven || spend_credit(*a, bytes));
}

// Nothing is stored per challenge: the same key, address with port, and period give the same nonce
// again, so an echo is checked by computing it anew.
std::uint64_t nonce_in(const UdpPeers& link, const SocketAddress& to, std::int64_t period) {
    const std::string text = to.to_string();
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(period) >> (8 * i)));
    return keyed_hash(link.nonce_key, bytes);
}

std::int64_t period_of(double now) { return static_cast<std::int64_t>(std::floor(now / UdpPeers::nonce_period)); }

// `entry.address` must not be in the list yet; callers look it up first.
void insert_answered(UdpPeers& link, UdpPeers::Answered entry) {
    // Kept in address order: every packet of the frame looks its sender up.
    auto& answered = link.answered;
    if (answered.size() >= UdpPeers::answered_limit) {
        // The quietest goes, one not proven before any proven one: forged addresses cost nothing
        // to make and must not push out the copies we fly with.
        answered.erase(std::min_element(answered.begin(), answered.end(), [](const auto& a, const auto& b) {
            if (a.proven != b.proven) return !a.proven;
            return a.last_time < b.last_time;
        }));
    }
    // Searched after the erase, which shifts the entries behind it.
    const auto place = std::lower_bound(answered.begin(), answered.end(), entry.address,
                                        [](const auto& a, const auto& b) { return AddressLess{}(a.address, b); });
    answered.insert(place, std::move(entry));
}

}  // namespace

std::vector<SocketAddress> peer_targets(UdpPeers& link, std::size_t bytes) {
    std::vector<SocketAddress> targets = configured_addresses(link);
    const std::vector<SocketAddress> configured = targets;
    for (auto& answered : link.answered) {
        // The answered addresses are distinct: only the configured ones may repeat them.
        if (contains(configured, answered.address)) continue;
        if (answered.proven || spend_credit(answered, bytes)) targets.push_back(answered.address);
    }
    return targets;
}

void send_to_peers(const Net* net, UdpPeers& link, std::span<const std::uint8_t> bytes) {
    // Returns before peer_targets, which would spend credit for a datagram that never leaves.
    if (!net) return;
    net->send(bytes, peer_targets(link, bytes.size()));
}

void send_repeated(const Net* net, UdpPeers& link, std::vector<std::uint8_t> bytes, const SocketAddress& to,
                   double now) {
    link.outbox.push_back({std::move(bytes), to, UdpPeers::repeat_count});
    // The send time is shared by the whole outbox, so older entries go out now too: one queued at
    // 0 s with another queued at 0.05 s leaves at 0, 0.05, 0.15 and 0.25 s.
    link.next_outbox_send = now;
    flush_outbox(net, link, now);
}

void flush_outbox(const Net* net, UdpPeers& link, double now) {
    if (link.outbox.empty() || now < link.next_outbox_send) return;
    if (net) {
        const std::vector<SocketAddress> configured = configured_addresses(link);
        for (auto& entry : link.outbox) {
            if (may_send(link, configured, entry.address, entry.bytes.size())) net->send(entry.bytes, entry.address);
            // A refused send counts as well, so an entry for an address without credit still
            // leaves after four rounds. Without a link nothing is counted and the entries wait.
            --entry.remaining;
        }
    }
    std::erase_if(link.outbox, [](const UdpPeers::Repeat& entry) { return entry.remaining == 0; });
    link.next_outbox_send = now + UdpPeers::outbox_interval;
}

bool note_sender(UdpPeers& link, const SocketAddress& from, std::size_t bytes, double now) {
    UdpPeers::Answered* a = answered_at(link, from);
    if (!a) {
        insert_answered(link, {from, now, false, 0, 0, now});
        // Looked up again because the insert may have moved the entries.
        a = answered_at(link, from);
    }
    a->last_time = now;
    if (a->proven) return false;
    a->credit_packets = std::min(a->credit_packets + 1, UdpPeers::credit_packets_limit);
    a->credit_bytes = std::min(a->credit_bytes + bytes, UdpPeers::credit_bytes_limit);
    // The challenge is paid from the sender's credit. If that is too small, `next_challenge` stays
    // as it is and the next datagram tries again.
    if (now < a->next_challenge || !spend_credit(*a, Probe::size)) return false;
    a->next_challenge = now + UdpPeers::challenge_interval;
    return true;
}

void expire_answered(UdpPeers& link, double now) {
    if (link.answered.empty()) return;
    const std::vector<SocketAddress> configured = configured_addresses(link);
    std::erase_if(link.answered, [&](const UdpPeers::Answered& a) {
        // Being configured comes before being proven: such an address keeps its entry for 60 s
        // either way. Erasing keeps the address order that the look-ups need.
        const double lifetime = contains(configured, a.address) ? UdpPeers::configured_lifetime
                                : a.proven                      ? UdpPeers::answered_lifetime
                                                                : UdpPeers::unproven_lifetime;
        return now - a.last_time >= lifetime;
    });
}

// Unlike may_send, this neither spends credit nor accepts an address for having some.
bool trusted_address(const UdpPeers& link, const std::vector<SocketAddress>& configured, const SocketAddress& address) {
    if (contains(configured, address)) return true;
    const UdpPeers::Answered* a = answered_at(link, address);
    return a && a->proven;
}

Probe challenge_for(const UdpPeers& link, const SocketAddress& to, std::uint32_t own_id, double now) {
    return Probe{Probe::Kind::challenge, own_id, nonce_in(link, to, period_of(now))};
}

bool answer_probe(const Net* net, UdpPeers& link, const ReceivedProbe& probe, std::uint32_t own_id, double now) {
    if (probe.probe.id == own_id) return false;  // our own, looped back
    if (probe.probe.kind == Probe::Kind::challenge) {
        if (net) net->send(Probe{Probe::Kind::echo, own_id, probe.probe.nonce}.encode(), probe.from);
        return false;
    }
    const std::int64_t period = period_of(now);
    // The period before counts too: a challenge made at 59 s belongs to period 1, and its echo at
    // 61 s arrives in period 2. An echo from another address or port does not match, since the
    // nonce covers both.
    if (probe.probe.nonce != nonce_in(link, probe.from, period) &&
        probe.probe.nonce != nonce_in(link, probe.from, period - 1)) {
        return false;
    }
    // The entry may have expired or been pushed out since the challenge; the nonce alone is proof
    // enough to add it again as proven.
    UdpPeers::Answered* a = answered_at(link, probe.from);
    if (!a) {
        insert_answered(link, {probe.from, now, true, 0, 0, now});
        return true;
    }
    const bool newly = !a->proven;
    a->proven = true;
    a->last_time = now;
    return newly;
}

}  // namespace corvane
