#include <poll.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/thread_name.h"
#include "cluster/cell_bridge.h"
#include "cluster/cell_bridge_connections.h"
#include "cluster/redis_slot.h"

namespace corvane::relay {

using namespace redis_link;

namespace {

constexpr auto resubscribe_after = std::chrono::milliseconds(500);  // a refused subscription is tried again
constexpr std::size_t max_node_message = 256;                       // bytes of a message on a node's channel

}  // namespace

void CellBridge::listen(std::set<std::string> channels) {
    channels.insert(own_channel_);
    const std::lock_guard lock(mutex_);
    if (channels == wanted_) return;
    wanted_ = std::move(channels);
    ++wanted_version_;
}

bool CellBridge::pause(double seconds) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopping_; });
}

// The listening thread's part: one connection to each master that holds channels we want,
// subscribed to those channels; all of them read as they come, a tenth of a second at most apart
// from a change of what we want.
struct CellBridge::Listener {
    explicit Listener(CellBridge& b) : bridge(b) {}

    struct Conn {
        Context c;
        std::set<std::string> subscribed;     // asked for, not refused
        Clock::time_point retry_at{};         // while down: when to connect again
        Clock::time_point resubscribe_at{};   // after a refusal: when to ask again
    };

    CellBridge& bridge;
    std::map<RedisAddress, Conn> conns;
    std::set<std::string> wanted;
    std::uint64_t applied = 0;  // the version of wanted_ that `wanted` follows

    void run() {
        for (;;) {
            {
                const std::lock_guard lock(bridge.mutex_);
                if (bridge.stopping_) return;
                if (bridge.wanted_version_ != applied) wanted = bridge.wanted_;
                applied = bridge.wanted_version_;
            }
            if (bridge.map_stale_) bridge.refresh_map();
            subscribe(*bridge.slot_map());
            if (!read()) return;
        }
    }

    // Brings each master's subscriptions to what we want of it.
    void subscribe(const SlotMap& map) {
        std::map<RedisAddress, std::set<std::string>> want;
        for (const std::string& channel : wanted) {
            if (const RedisAddress* shard = map.shard_of_key(channel)) {
                want[*shard].insert(channel);
            } else {
                bridge.map_stale_ = true;
            }
        }
        // With nothing to listen to, one connection still tells whether Redis is there.
        if (want.empty() && !map.empty()) want[map.shards().front()];
        for (auto it = conns.begin(); it != conns.end();) {
            if (want.contains(it->first)) {
                ++it;
                continue;
            }
            bridge.listening_.forget(it->first);
            it = conns.erase(it);
        }
        const auto now = Clock::now();
        for (auto& [shard, channels] : want) {
            Conn& conn = conns[shard];
            if (!conn.c) {
                if (now < conn.retry_at) continue;
                std::string why;
                conn.c = connect_to(shard, bridge.login_, why);
                if (!conn.c) {
                    lost(shard, conn, why);
                    continue;
                }
                bridge.listening_.connected(shard);
                conn.subscribed.clear();  // a new connection listens to nothing yet
            }
            if (now < conn.resubscribe_at || channels == conn.subscribed) continue;
            // One channel a command: in a cluster, one command's channels must share a slot.
            for (const std::string& ch : channels) {
                if (!conn.subscribed.contains(ch)) append(conn.c.get(), {"SSUBSCRIBE", ch});
            }
            for (const std::string& ch : conn.subscribed) {
                if (!channels.contains(ch)) append(conn.c.get(), {"SUNSUBSCRIBE", ch});
            }
            conn.subscribed = std::move(channels);
        }
        std::size_t listened = 0;
        for (const auto& [shard, conn] : conns) listened += conn.subscribed.size();
        bridge.channels_ = listened;
    }

    void lost(const RedisAddress& shard, Conn& conn, const std::string& why) {
        bridge.listening_.failed(shard, why);
        conn.c.reset();
        conn.subscribed.clear();
        conn.retry_at = Clock::now() + retry_after;
        if (bridge.cluster_) bridge.map_stale_ = true;
    }

    // Sends what is queued and takes what comes in, waiting a tenth of a second at most; false
    // once stopping.
    bool read() {
        std::vector<pollfd> polled;
        std::vector<std::pair<const RedisAddress*, Conn*>> of;
        for (auto& [shard, conn] : conns) {
            if (!conn.c) continue;
            int done = 0;
            bool ok = true;
            while (ok && !done) ok = redisBufferWrite(conn.c.get(), &done) == REDIS_OK;
            if (!ok) {
                lost(shard, conn, error_of(conn.c.get()));
                continue;
            }
            polled.push_back({conn.c->fd, POLLIN, 0});
            of.emplace_back(&shard, &conn);
        }
        if (polled.empty()) return bridge.pause(0.1);
        if (::poll(polled.data(), polled.size(), 100) <= 0) return true;
        for (std::size_t i = 0; i < polled.size(); ++i) {
            if (polled[i].revents == 0) continue;
            auto& [shard, conn] = of[i];
            if (redisBufferRead(conn->c.get()) != REDIS_OK) {
                lost(*shard, *conn, error_of(conn->c.get()));
                continue;
            }
            void* raw = nullptr;
            while (redisGetReplyFromReader(conn->c.get(), &raw) == REDIS_OK && raw != nullptr) {
                const Reply r(static_cast<redisReply*>(raw));
                raw = nullptr;
                answer(*conn, r.get());
            }
        }
        return true;
    }

    // One reply on a listening connection.
    void answer(Conn& conn, const redisReply* r) {
        if (r->type == REDIS_REPLY_ERROR) {
            // A subscription refused: a slot that moved, or a cluster that is down for now.
            if (const auto to = redirection_of(text_of(r))) {
                std::erase_if(conn.subscribed, [&](const std::string& ch) { return redis_key_slot(ch) == to->slot; });
                if (!to->ask) bridge.moved(to->slot, to->server);
                bridge.map_stale_ = true;
            } else {
                conn.subscribed.clear();
                conn.resubscribe_at = Clock::now() + resubscribe_after;
                bridge.map_stale_ = bridge.cluster_;
            }
            return;
        }
        // ["sunsubscribe", channel, count] that we did not ask for: the channel's slot left this
        // master; it is asked again where the map says.
        if (r->type == REDIS_REPLY_ARRAY && r->elements == 3 && r->element[0]->type == REDIS_REPLY_STRING &&
            text_of(r->element[0]) == "sunsubscribe" && r->element[1]->type == REDIS_REPLY_STRING) {
            if (conn.subscribed.erase(std::string(text_of(r->element[1]))) != 0) bridge.map_stale_ = bridge.cluster_;
            return;
        }
        bridge.take(r);
    }
};

void CellBridge::listen_loop() {
    set_thread_name("relay-redis-in");
    Listener(*this).run();
}

void CellBridge::take(const redisReply* r) {
    // ["smessage", channel, node id and packet]; confirmations of (un)subscribing are skipped.
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 3) return;
    const redisReply* kind = r->element[0];
    const redisReply* channel = r->element[1];
    const redisReply* payload = r->element[2];
    if (kind->type != REDIS_REPLY_STRING || std::string_view(kind->str, kind->len) != "smessage") return;
    if (channel->type == REDIS_REPLY_STRING && text_of(channel) == own_channel_) {
        if (payload->type == REDIS_REPLY_STRING && payload->len <= max_node_message) on_message_(text_of(payload));
        return;
    }
    if (payload->type != REDIS_REPLY_STRING || payload->len <= 8 || payload->len > 8 + max_packet_) return;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload->str);
    std::uint64_t node = 0;
    for (int i = 0; i < 8; ++i) node |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    if (node == node_) return;
    received_.fetch_add(1, std::memory_order_relaxed);
    on_packet_(node, {bytes + 8, payload->len - 8});
}

}  // namespace corvane::relay
