/*
 * Chooses the addresses that datagrams go to and repeats the packets that must go out several
 * times. Configured peers come from a resolver thread, which replaces their list under its mutex;
 * other addresses are learned by note_sender from arriving packets and removed by expire_answered
 * after silence. Each send joins both lists afresh. Only the resolved list is locked, so
 * everything else in UdpPeers belongs to a single thread.
 */
#include "net/udp_peers.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "base/log_queue.h"
#include "base/socket_io.h"
#include "base/thread_name.h"

namespace corvane {
namespace {

// The address a peer line names, or the resolver's error text.
Result<SocketAddress> resolve_line(const std::string& line) {
    // The last colon divides host and port, so "[2001:db8::1]:49505" splits behind the bracket.
    // The brackets then go, because getaddrinfo takes the bare address. A line with no colon is
    // all host, with an empty port.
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
    // Copied before freeaddrinfo, which releases the memory `chosen` points into.
    SocketAddress address = SocketAddress::from(chosen->ai_addr, static_cast<socklen_t>(chosen->ai_addrlen));
    ::freeaddrinfo(found);
    return address;
}

// Returns a copy, so that the lock is not held while datagrams are sent or addresses compared.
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
        // The thread's own shared pointer keeps the list alive even if the link is gone before the
        // lookups end.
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
            // Locked only after the last lookup, since one can block for seconds; until then
            // senders use the old list. A line that failed this time is missing from the new list,
            // even if it resolved before.
            std::lock_guard lock(peers->mutex);
            peers->addresses = std::move(found);
        }).detach();
    } catch (const std::system_error&) {
        // No thread this time; the next resolution comes a minute later.
    }
}

std::vector<SocketAddress> peer_targets(UdpPeers& link) {
    std::vector<SocketAddress> targets = configured_addresses(link);
    // Fixed before anything is appended, so the search below covers the configured part alone. Its
    // iterators are made anew each round because push_back may move the elements.
    const std::size_t configured = targets.size();
    for (const auto& answered : link.answered) {
        // The answered addresses are distinct: only the configured ones may repeat them.
        if (answered.live() && std::find(targets.begin(), targets.begin() + static_cast<std::ptrdiff_t>(configured),
                                         answered.address) == targets.begin() + static_cast<std::ptrdiff_t>(configured)) {
            targets.push_back(answered.address);
        }
    }
    return targets;
}

void send_to_peers(const Net* net, UdpPeers& link, std::span<const std::uint8_t> bytes) {
    if (!net) return;
    net->send(bytes, peer_targets(link));
}

void send_hello_to_peers(const Net* net, UdpPeers& link, std::span<const std::uint8_t> hello, double now) {
    if (!net) return;
    std::vector<SocketAddress> targets = peer_targets(link);
    const std::size_t peers = targets.size();
    // Adds the addresses on probation that are due and not configured. `next_probe` starts at 0,
    // so a new address gets the next Hello; after one at 10.0 s it waits until 12.0 s.
    for (auto& answered : link.answered) {
        if (answered.live() || now < answered.next_probe ||
            std::find(targets.begin(), targets.begin() + static_cast<std::ptrdiff_t>(peers), answered.address) !=
                targets.begin() + static_cast<std::ptrdiff_t>(peers)) {
            continue;
        }
        targets.push_back(answered.address);
        answered.next_probe = now + UdpPeers::probation_interval;
    }
    net->send(hello, std::move(targets));
}

void send_repeated(const Net* net, UdpPeers& link, std::vector<std::uint8_t> bytes, const SocketAddress& to,
                   double now) {
    link.outbox.push_back({std::move(bytes), to, UdpPeers::repeat_count});
    // Makes the outbox due at once, so the flush sends this packet now and leaves three sends.
    // Entries already waiting go out with it, sooner than their interval.
    link.next_outbox_send = now;
    flush_outbox(net, link, now);
}

void flush_outbox(const Net* net, UdpPeers& link, double now) {
    if (link.outbox.empty() || now < link.next_outbox_send) return;
    // Without a link the counts stay as they are, so entries keep their remaining sends until
    // there is one.
    if (net) {
        for (auto& entry : link.outbox) {
            net->send(entry.bytes, entry.address);
            --entry.remaining;
        }
    }
    std::erase_if(link.outbox, [](const UdpPeers::Repeat& entry) { return entry.remaining == 0; });
    link.next_outbox_send = now + UdpPeers::outbox_interval;
}

void note_sender(UdpPeers& link, const SocketAddress& from, double now) {
    // Kept in address order: every packet of the frame looks its sender up.
    auto& answered = link.answered;
    const auto place = [&] {
        return std::lower_bound(answered.begin(), answered.end(), from,
                                [](const UdpPeers::Answered& a, const SocketAddress& b) { return AddressLess{}(a.address, b); });
    };
    // Either the entry for `from` or the place where it must be inserted to keep the order.
    auto known = place();
    if (known != answered.end() && known->address == from) {
        known->last_time = now;
        // Stops at the number live() asks for, so the count cannot overflow. Three packets within
        // half a second are still probation, as live() also wants a second between first and
        // latest.
        if (known->packets < UdpPeers::live_packets) ++known->packets;
        return;
    }
    if (answered.size() >= UdpPeers::answered_limit) {
        // The quietest goes, one on probation before any live one: forged addresses cost nothing to
        // make and must not push out the copies we fly with.
        answered.erase(std::min_element(answered.begin(), answered.end(), [](const auto& a, const auto& b) {
            if (a.live() != b.live()) return !a.live();
            return a.last_time < b.last_time;
        }));
        // The erase invalidated the iterator and may have shifted the place, so it is searched
        // again.
        known = place();
    }
    answered.insert(known, {from, now, now, 1, 0.0});
}

void expire_answered(UdpPeers& link, double now) {
    // Spares the lock and the copy of the configured list when there is nothing to expire.
    if (link.answered.empty()) return;
    const std::vector<SocketAddress> configured = configured_addresses(link);
    std::erase_if(link.answered, [&](const UdpPeers::Answered& a) {
        // Being configured counts before being live. Last heard at 100 s, a configured address
        // goes at 160 s, a live one at 110 s and one on probation at 102 s.
        const double lifetime = contains(configured, a.address) ? UdpPeers::configured_lifetime
                                : a.live()                      ? UdpPeers::answered_lifetime
                                                                : UdpPeers::probation_lifetime;
        return now - a.last_time >= lifetime;
    });
}

}  // namespace corvane
