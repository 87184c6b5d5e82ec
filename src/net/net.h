#pragma once

// The direct link: one UDP socket on all local IPv4 addresses and its thread, which takes in the
// datagrams that arrive into a locked inbox of decoded packets that the flight loop takes once per
// frame, and sends the datagrams that the flight loop queues: a State for a few hundred peers is
// as many system calls, which the simulator's frame does not wait for.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "net/socket_address.h"
#include "proto/packet.h"
#include "proto/probe.h"
#include "base/background_thread.h"
#include "base/socket_io.h"
#include "base/result.h"

namespace corvane {

// One packet as the receive thread took it in: who sent it and when it arrived.
struct Received {
    SocketAddress from;
    Packet packet;
    std::chrono::steady_clock::time_point at;
    std::size_t bytes = 0;  // the datagram's length
};

// A challenge or echo as the receive thread took it in.
struct ReceivedProbe {
    SocketAddress from;
    Probe probe;
};

class Net {
public:
    static constexpr std::size_t inbox_limit = 10000;
    static constexpr std::size_t probe_inbox_limit = 1000;
    static constexpr std::size_t datagram_buffer = 2048;
    // Datagrams waiting to be sent; past this, while the thread is held up, new ones are dropped.
    static constexpr std::size_t outbox_limit = 4096;

    // Binds 0.0.0.0:port (0: a free port the system chooses) and starts the link's thread
    // "xp-corvane-net"; the error text when the port or the thread cannot be had (nothing is left
    // open then). ErrorKind::not_yet while a receive thread of this process still holds the port,
    // as one that was told to stop does until it has run.
    static Result<std::unique_ptr<Net>> open(std::uint16_t port);

    // Stops the thread, which wakes at once; it is let go after a few milliseconds.
    ~Net();
    Net(const Net&) = delete;
    Net& operator=(const Net&) = delete;

    // One datagram to each address, sent from the listening port by the link's thread in the
    // order queued; errors are ignored.
    void send(std::span<const std::uint8_t> bytes, std::vector<SocketAddress> to) const;
    void send(std::span<const std::uint8_t> bytes, const SocketAddress& to) const { send(bytes, std::vector{to}); }

    // Every packet received since the last call, oldest first, each stamped as it arrived.
    std::vector<Received> take_inbox();
    // Every challenge and echo received since the last call, oldest first.
    std::vector<ReceivedProbe> take_probes();
    // How many packets wait in the inbox now.
    std::size_t inbox_size() const;

    // The bound port, also when port 0 was asked for.
    std::uint16_t port() const { return port_; }

private:
    struct Inbox {
        std::mutex mutex;
        std::vector<Received> items;
        std::vector<ReceivedProbe> probes;
    };
    struct Outgoing {
        std::vector<std::uint8_t> bytes;
        std::vector<SocketAddress> to;
    };
    // Nothing wakes the thread for a queued item: it looks every `queue_look_interval`.
    struct Outbox {
        std::mutex mutex;
        std::vector<Outgoing> items;
        std::size_t datagrams = 0;  // over all items
    };

    explicit Net(std::uint16_t port) : port_(port) {}
    // Owns `socket` and closes it at the end.
    static void run(int socket, Inbox& inbox, Outbox& outbox, const StopSignal& stop);
    static void receive_waiting(int socket, Inbox& inbox, const StopSignal& stop);
    static void send_queued(int socket, Outbox& outbox);

    std::uint16_t port_;
    std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
    std::shared_ptr<Outbox> outbox_ = std::make_shared<Outbox>();
    BackgroundThread thread_;
};

}  // namespace corvane
