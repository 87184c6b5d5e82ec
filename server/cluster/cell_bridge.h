#pragma once

// A relay node's link to the other nodes, through Redis sharded publish/subscribe: the packets
// of this node's pilots go out on their cells' channels, and the packets published on the
// cells this node listens to come in. Each message is this node's id (8 bytes, little-endian)
// followed by one packet, so a node skips its own.
//
// Redis is one server, or a Redis Cluster reached from one or more seed addresses: the bridge
// learns which master holds each hash slot (CLUSTER SLOTS; a server without cluster support
// holds them all), sends each channel's messages and subscription to the master of the
// channel's slot, follows MOVED and ASK redirections, and learns the map again whenever a master
// redirects, refuses or goes away, so that it follows a failover to the promoted replica.
//
// Beside the cells, what the nodes share as keys (which node serves an account, which account
// owns a sender id, the map listing) goes through run(), and each node listens to a channel of its
// own (node_channel(), cluster_keys.h) for what other nodes tell it alone.
//
// Three threads, each with its connections (one a shard that it needs), so that no I/O thread
// ever waits for Redis: publish() and run() only queue, what comes in is handed to `on_packet`
// or `on_message` on the listening thread, and answers to run() on the key thread. A lost connection is made again after a second; what was queued for it
// meanwhile is dropped, as the next State (a fifteenth of a second later) replaces it. Losing
// and regaining a connection is logged once each, and stats() tells how the link fares without
// taking any lock that publish() takes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "cluster/cell_bridge_stats.h"
#include "cluster/redis_address.h"
#include "cluster/slot_map.h"

struct redisReply;

namespace corvane::relay {

// Redis AUTH: `password` empty for none; `user` empty for the default user.
struct RedisLogin {
    std::string user;
    std::string password;
};

// One answer to a command of CellBridge::run().
struct RedisValue {
    enum class Kind { failed, nil, status, integer, text, list };
    Kind kind = Kind::failed;
    std::string text;          // of status and text; of failed: Redis' error, or why none came
    long long integer = 0;     // of integer
    std::vector<std::optional<std::string>> list;  // of list: its strings, nil ones empty
    bool is_text(std::string_view t) const { return kind == Kind::text && text == t; }
};
using RedisCommand = std::vector<std::string>;

class CellBridge {
public:
    // A packet another node published; `node`: that node's id.
    using OnPacket = std::function<void(std::uint64_t node, std::span<const std::uint8_t> packet)>;
    // A message another node published on our node's own channel.
    using OnMessage = std::function<void(std::string_view text)>;
    using OnLog = std::function<void(const std::string& line)>;
    // The answers to run()'s commands, one each, in their order.
    using OnAnswers = std::function<void(std::vector<RedisValue>& answers)>;
    struct Handlers {
        OnPacket on_packet;
        OnMessage on_message;
        OnLog on_log;  // called on the bridge's threads
    };

    // `redis`: HOST:PORT, or several separated by commas. Fails when none of them answers.
    static Result<std::unique_ptr<CellBridge>> start(const std::string& redis, const RedisLogin& login,
                                                     std::uint64_t node, std::size_t max_packet, Handlers handlers);
    ~CellBridge();
    CellBridge(const CellBridge&) = delete;
    CellBridge& operator=(const CellBridge&) = delete;

    // Queues a packet for the channel; dropped when the queue is full.
    void publish(const std::string& channel, std::span<const std::uint8_t> packet);
    // The channels to listen to from now on, beside our node's own channel.
    void listen(std::set<std::string> channels);
    // Runs the commands, in this order and in one round trip, on the master of `key`'s slot,
    // following a redirection once; every key they name must be in that slot. `done` gets their
    // answers on the key thread, each `failed` when Redis could not be reached or the queue is
    // full (then at once, on the caller's thread). Jobs still queued when the bridge stops are
    // dropped unanswered.
    void run(const std::string& key, std::vector<RedisCommand> commands, OnAnswers done);
    RedisStats stats() const;

    // What may wait between threads on either side: packets to publish, and packets received
    // that the server has not taken yet. Beyond either bound, more are dropped.
    static constexpr std::size_t max_queued = 20'000;           // packets
    static constexpr std::size_t max_queued_bytes = 4 << 20;    // their bytes
    static bool has_room(std::size_t count, std::size_t bytes, std::size_t more) {
        return count < max_queued && bytes + more <= max_queued_bytes;
    }
    static constexpr std::size_t max_jobs = 10'000;  // run() calls waiting for the key thread

private:
    using Clock = std::chrono::steady_clock;
    struct Message {
        std::string channel;
        std::vector<std::uint8_t> payload;  // node id and packet
        Clock::time_point queued;
    };
    // One thread's connections as the log and stats() see them; only that thread calls these.
    class Link {
    public:
        // `what`: which connections; `meanwhile`: what is missed while one is down.
        Link(CellBridge& bridge, const char* what, const char* meanwhile, bool up)
            : bridge_(bridge), what_(what), meanwhile_(meanwhile), up_(up) {}
        void connected(const RedisAddress& server);
        void failed(const RedisAddress& server, const std::string& why);
        // The server is no longer needed (it left the slot map): its being down no longer counts.
        void forget(const RedisAddress& server);
        const std::atomic<bool>& up() const { return up_; }

    private:
        CellBridge& bridge_;
        const char* what_;
        const char* meanwhile_;
        std::atomic<bool> up_;
        std::set<RedisAddress> seen_;                    // connected at least once
        std::map<RedisAddress, Clock::time_point> down_;  // lost, and since when
    };
    struct Job {
        std::string key;
        std::vector<RedisCommand> commands;
        OnAnswers done;
    };
    struct Masters;    // a thread's connections, one a master
    struct Publisher;  // the publishing thread's part
    struct Listener;   // the listening thread's
    struct Keys;       // the key thread's

    CellBridge(std::vector<RedisAddress> seeds, RedisLogin login, bool cluster, SlotMap map, std::uint64_t node,
               std::size_t max_packet, Handlers handlers);
    void publish_loop();
    void listen_loop();
    void keys_loop();
    // Waits up to `seconds` or until stop; false once stopping.
    bool pause(double seconds);
    // A message on a listening connection: one from another node goes to on_packet_.
    void take(const redisReply* reply);

    std::shared_ptr<const SlotMap> slot_map() const;
    // Asks CLUSTER SLOTS of the known masters, then of the seeds, and takes the first answer;
    // at most twice a second, and only where the map is a cluster's.
    void refresh_map();
    // A MOVED redirection: the slot is the server's from now on, until the next refresh.
    void moved(std::uint16_t slot, const RedisAddress& server);

    const std::vector<RedisAddress> seeds_;
    const RedisLogin login_;
    const bool cluster_;  // false: one server without cluster support
    std::uint64_t node_;
    const std::string own_channel_;  // node_channel(node_) (cluster_keys.h)
    std::size_t max_packet_;
    OnPacket on_packet_;
    OnMessage on_message_;
    OnLog on_log_;
    // The first connection showed that Redis is there.
    Link publishing_{*this, "publishing", "other nodes do not see our pilots meanwhile", true};
    Link listening_{*this, "listening", "other nodes' pilots are not seen here meanwhile", false};
    Link keying_{*this, "key", "accounts, sender ids and the map are not shared with other nodes meanwhile", true};
    std::atomic<std::uint64_t> reconnects_ = 0;
    std::atomic<std::uint64_t> published_ = 0;
    std::atomic<std::uint64_t> received_ = 0;
    std::atomic<std::uint64_t> dropped_ = 0;
    std::atomic<std::int64_t> lag_us_ = 0;
    std::atomic<std::size_t> queued_ = 0;
    std::atomic<std::size_t> channels_ = 0;
    std::atomic<bool> map_stale_ = false;  // a redirection or a lost master: learn the map again

    mutable std::mutex map_mutex_;
    std::shared_ptr<const SlotMap> map_;  // guarded by map_mutex_; replaced whole
    std::mutex refresh_mutex_;            // one refresh at a time
    Clock::time_point refreshed_{};       // guarded by refresh_mutex_: the latest attempt

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::vector<Message> queue_;        // guarded by mutex_
    std::size_t queued_bytes_ = 0;      // guarded by mutex_: payload bytes in queue_
    std::set<std::string> wanted_;      // guarded by mutex_; our node channel always among them
    std::uint64_t wanted_version_ = 1;  // guarded by mutex_; counts changes of wanted_
    std::vector<Job> jobs_;             // guarded by mutex_
    std::condition_variable jobs_wake_;
    std::thread publisher_;
    std::thread listener_;
    std::thread keyer_;
};

}  // namespace corvane::relay
