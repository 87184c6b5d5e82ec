#pragma once

// A relay node's link to the other nodes, through Redis sharded publish/subscribe: the packets
// of this node's pilots go out on their cells' channels, and the packets published on the
// cells this node listens to come in. Each message is this node's id (8 bytes, little-endian)
// followed by one packet, so a node skips its own.
//
// Two connections, each on a thread of its own, so that no I/O thread ever waits for Redis:
// publish() only queues, and what comes in is handed to `on_packet` on the listening thread.
// A lost connection is made again after a second; what was queued meanwhile is dropped, as
// the next State (a fifteenth of a second later) replaces it. Losing and regaining a connection
// is logged once each, and stats() tells how the link fares without taking any lock that
// publish() takes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "cell_bridge_stats.h"

struct redisReply;

namespace corvane::relay {

class CellBridge {
public:
    // A packet another node published; `node`: that node's id.
    using OnPacket = std::function<void(std::uint64_t node, std::span<const std::uint8_t> packet)>;
    using OnLog = std::function<void(const std::string& line)>;

    // `redis`: HOST:PORT. Fails when the first connection cannot be made. `on_log` is called on
    // the bridge's threads.
    static Result<std::unique_ptr<CellBridge>> start(const std::string& redis, std::uint64_t node, std::size_t max_packet,
                                                     OnPacket on_packet, OnLog on_log);
    ~CellBridge();
    CellBridge(const CellBridge&) = delete;
    CellBridge& operator=(const CellBridge&) = delete;

    // Queues a packet for the channel; dropped when the queue is full.
    void publish(const std::string& channel, std::span<const std::uint8_t> packet);
    // The channels to listen to from now on.
    void listen(std::set<std::string> channels);
    RedisStats stats() const;

    // What may wait between threads on either side: packets to publish, and packets received
    // that the server has not taken yet. Beyond either bound, more are dropped.
    static constexpr std::size_t max_queued = 20'000;           // packets
    static constexpr std::size_t max_queued_bytes = 4 << 20;    // their bytes
    static bool has_room(std::size_t count, std::size_t bytes, std::size_t more) {
        return count < max_queued && bytes + more <= max_queued_bytes;
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Message {
        std::string channel;
        std::vector<std::uint8_t> payload;  // node id and packet
        Clock::time_point queued;
    };
    // One connection's state as the log and stats() see it; only its own thread calls these.
    class Link {
    public:
        // `what`: which connection; `meanwhile`: what is missed while it is down.
        Link(CellBridge& bridge, const char* what, const char* meanwhile, bool up)
            : bridge_(bridge), what_(what), meanwhile_(meanwhile), up_(up) {}
        void connected();
        void failed(const std::string& why);
        const std::atomic<bool>& up() const { return up_; }

    private:
        CellBridge& bridge_;
        const char* what_;
        const char* meanwhile_;
        std::atomic<bool> up_;
        Clock::time_point down_since_{};
    };

    CellBridge(std::string host, int port, std::uint64_t node, std::size_t max_packet, OnPacket on_packet, OnLog on_log);
    void publish_loop();
    void listen_loop();
    // Waits up to `seconds` or until stop; false once stopping.
    bool pause(double seconds);
    // One reply on the listening connection: a message from another node goes to on_packet_.
    void take(const redisReply* reply);
    std::string address() const { return host_ + ":" + std::to_string(port_); }

    std::string host_;
    int port_;
    std::uint64_t node_;
    std::size_t max_packet_;
    OnPacket on_packet_;
    OnLog on_log_;
    // The first connection showed that Redis is there.
    Link publishing_{*this, "publishing", "other nodes do not see our pilots meanwhile", true};
    Link listening_{*this, "listening", "other nodes' pilots are not seen here meanwhile", false};
    std::atomic<std::uint64_t> reconnects_ = 0;
    std::atomic<std::uint64_t> published_ = 0;
    std::atomic<std::uint64_t> received_ = 0;
    std::atomic<std::uint64_t> dropped_ = 0;
    std::atomic<std::int64_t> lag_us_ = 0;
    std::atomic<std::size_t> queued_ = 0;
    std::atomic<std::size_t> channels_ = 0;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::vector<Message> queue_;        // guarded by mutex_
    std::size_t queued_bytes_ = 0;      // guarded by mutex_: payload bytes in queue_
    std::set<std::string> wanted_;      // guarded by mutex_
    std::uint64_t wanted_version_ = 0;  // guarded by mutex_; counts changes of wanted_
    std::thread publisher_;
    std::thread listener_;
};

}  // namespace corvane::relay
