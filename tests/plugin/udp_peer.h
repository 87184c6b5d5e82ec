#pragma once

// A UDP socket on a loopback address standing in for another pilot's copy (or a forger).

#include <cstdint>
#include <optional>
#include <vector>

#include "proto/packet.h"

namespace corvane::testing {

class UdpPeer {
public:
    // Bound to a free port on `host`, a dotted address of the loopback network 127.0.0.0/8: each
    // address there is another sending host to the plug-in.
    // A copy of ours `echoes` every challenge it receives; a forger's socket does not.
    explicit UdpPeer(const char* host = "127.0.0.1", bool echoes = true);
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    std::uint16_t port() const { return port_; }
    // Sends to 127.0.0.1:port.
    void send_to(std::uint16_t port, const std::vector<std::uint8_t>& bytes) const;
    void send_to(std::uint16_t port, const Packet& packet) const { send_to(port, packet.encode()); }
    // Every decodable packet that arrives within the wait, in order; challenges among them are
    // echoed as `id` when the peer echoes.
    std::vector<Packet> receive_all(double wait_seconds, std::uint32_t id = 1) const;
    // Challenges received so far.
    std::size_t challenges() const { return challenges_; }

private:
    int socket_ = -1;
    std::uint16_t port_ = 0;
    bool echoes_ = true;
    mutable std::size_t challenges_ = 0;
};

// A UDP port that was free a moment ago (for the benchmarks; a test gives the plug-in port 0).
std::uint16_t free_udp_port();

}  // namespace corvane::testing
