/*
 * Gives tests a real UDP socket on loopback that sends to the plug-in and collects what it
 * answers. Only receive_all reads the socket, so challenges are counted and echoed while it runs
 * and otherwise wait in the queue.
 */
#include "udp_peer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <span>

#include "proto/probe.h"

namespace corvane::testing {
namespace {

sockaddr_in loopback(std::uint16_t port, const char* host = "127.0.0.1") {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &a.sin_addr);
    return a;
}

}  // namespace

UdpPeer::UdpPeer(const char* host, bool echoes) : echoes_(echoes) {
    socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Port 0 lets the system choose a free port. getsockname then writes the chosen one into the
    // same address.
    sockaddr_in a = loopback(0, host);
    ::bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
}

UdpPeer::~UdpPeer() { ::close(socket_); }

void UdpPeer::send_to(std::uint16_t port, const std::vector<std::uint8_t>& bytes) const {
    const sockaddr_in a = loopback(port);
    ::sendto(socket_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

std::vector<Packet> UdpPeer::receive_all(double wait_seconds, std::uint32_t id) const {
    std::vector<Packet> packets;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_seconds);
    for (;;) {
        // The time left is worked out anew for each datagram, so steady traffic does not stretch
        // the wait. It is held at 0 or more because poll waits forever on a negative timeout.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{socket_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) break;
        std::uint8_t buffer[4096];
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        const ssize_t n = ::recvfrom(socket_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
        // An empty datagram is skipped and does not end the wait.
        if (n <= 0) continue;
        const std::span<const std::uint8_t> bytes(buffer, static_cast<std::size_t>(n));
        if (auto packet = Packet::decode(bytes)) {
            packets.push_back(std::move(*packet));
        } else if (const auto probe = Probe::decode(bytes); probe && probe->kind == Probe::Kind::challenge) {
            // Counted before the echo decision, so a silent peer can still tell that it was
            // challenged.
            ++challenges_;
            if (!echoes_) continue;
            // The echo repeats the nonce and goes back to the address the challenge came from.
            const auto echo = Probe{Probe::Kind::echo, id, probe->nonce}.encode();
            ::sendto(socket_, echo.data(), echo.size(), 0, reinterpret_cast<const sockaddr*>(&from), from_length);
        }
    }
    return packets;
}

// The socket closes on return, so another process may take the port before the caller binds it.
std::uint16_t free_udp_port() {
    UdpPeer probe;
    return probe.port();
}

}  // namespace corvane::testing
