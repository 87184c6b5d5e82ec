#include "net/udp_peers.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "base/log_queue.h"
#include "base/thread_name.h"

namespace corvane {
namespace {

// The address a peer line names, or the resolver's error text.
Result<SocketAddress> resolve_line(const std::string& line) {
    const std::size_t colon = line.rfind(':');
    std::string host = line.substr(0, colon);
    const std::string port = colon == std::string::npos ? "" : line.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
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
    SocketAddress address = SocketAddress::from(chosen->ai_addr, chosen->ai_addrlen);
    ::freeaddrinfo(found);
    return address;
}

}  // namespace

void resolve_peers(std::shared_ptr<ResolvedPeers> peers, std::vector<std::string> lines) {
    try {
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
            std::lock_guard lock(peers->mutex);
            peers->addresses = std::move(found);
        }).detach();
    } catch (const std::system_error&) {
        // No thread this time; the next resolution comes a minute later.
    }
}

std::vector<SocketAddress> peer_targets(UdpPeers& link) {
    std::vector<SocketAddress> targets;
    {
        std::lock_guard lock(link.resolved->mutex);
        targets = link.resolved->addresses;
    }
    for (const auto& answered : link.answered) {
        if (std::find(targets.begin(), targets.end(), answered.address) == targets.end()) {
            targets.push_back(answered.address);
        }
    }
    return targets;
}

void send_to_peers(const Net* net, UdpPeers& link, std::span<const std::uint8_t> bytes) {
    if (!net) return;
    for (const SocketAddress& to : peer_targets(link)) net->send(bytes, to);
}

void send_repeated(const Net* net, UdpPeers& link, std::vector<std::uint8_t> bytes, const SocketAddress& to,
                   double now) {
    link.outbox.push_back({std::move(bytes), to, UdpPeers::repeat_count});
    link.next_outbox_send = now;
    flush_outbox(net, link, now);
}

void flush_outbox(const Net* net, UdpPeers& link, double now) {
    if (link.outbox.empty() || now < link.next_outbox_send) return;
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
    auto& answered = link.answered;
    const auto known = std::find_if(answered.begin(), answered.end(),
                                    [&](const UdpPeers::Answered& a) { return a.address == from; });
    if (known != answered.end()) {
        known->last_time = now;
        return;
    }
    if (answered.size() >= UdpPeers::answered_limit) {
        answered.erase(std::min_element(answered.begin(), answered.end(), [](const auto& a, const auto& b) {
            return a.last_time < b.last_time;
        }));
    }
    answered.push_back({from, now});
}

void expire_answered(UdpPeers& link, double now) {
    if (link.answered.empty()) return;
    std::vector<SocketAddress> configured;
    {
        std::lock_guard lock(link.resolved->mutex);
        configured = link.resolved->addresses;
    }
    std::erase_if(link.answered, [&](const UdpPeers::Answered& a) {
        const bool is_configured = std::find(configured.begin(), configured.end(), a.address) != configured.end();
        return now - a.last_time >= (is_configured ? UdpPeers::configured_lifetime : UdpPeers::answered_lifetime);
    });
}

}  // namespace corvane
