#pragma once

// The direct link: one UDP socket on all local IPv4 addresses, a receive thread and a locked
// inbox of decoded packets that the flight loop takes once per frame.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "net/socket_address.h"
#include "proto/packet.h"
#include "base/background_thread.h"
#include "base/result.h"

namespace corvane {

// One packet as the receive thread took it in: who sent it and when it arrived.
struct Received {
    SocketAddress from;
    Packet packet;
    std::chrono::steady_clock::time_point at;
};

class Net {
public:
    static constexpr std::size_t inbox_limit = 10000;
    static constexpr std::size_t datagram_buffer = 2048;

    // Binds 0.0.0.0:port and starts the receive thread "xp-corvane-net"; the error text
    // when the port or the thread cannot be had (nothing is left open then). ErrorKind::not_yet
    // while a receive thread of this process still holds the port, as one that was told to stop
    // does until it has run.
    static Result<std::unique_ptr<Net>> open(std::uint16_t port);

    // Stops the receive thread, which wakes at once; it is let go after a few milliseconds.
    ~Net();
    Net(const Net&) = delete;
    Net& operator=(const Net&) = delete;

    // One datagram from the listening port; errors are ignored.
    void send(std::span<const std::uint8_t> bytes, const SocketAddress& to) const;

    // Every packet received since the last call, oldest first, each stamped as it arrived.
    std::vector<Received> take_inbox();

    std::uint16_t port() const { return port_; }

private:
    struct Inbox {
        std::mutex mutex;
        std::vector<Received> items;
    };

    Net(int socket, std::uint16_t port) : socket_(socket), port_(port) {}
    // Owns `socket` (a second descriptor of the link's socket) and closes it at the end.
    static void receive_loop(int socket, Inbox& inbox, const StopSignal& stop);

    int socket_;
    std::uint16_t port_;
    std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
    BackgroundThread thread_;
};

}  // namespace corvane
