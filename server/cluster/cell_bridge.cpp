/*
 * Probes Redis, starts and stops the bridge's three threads, and records how their connections
 * fare. start() tries the seeds in order, and the first that answers both PING and the slot map
 * question gives the constructor its map. Each thread then reports to its own Link, which turns
 * repeated failures into one log line and an atomic flag that stats() reads.
 */
#include "cluster/cell_bridge.h"

#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "cluster/cell_bridge_connections.h"
#include "cluster/cluster_keys.h"

namespace corvane::relay {

using namespace redis_link;

Result<std::unique_ptr<CellBridge>> CellBridge::start(const std::string& redis, const RedisLogin& login,
                                                     std::uint64_t node, std::size_t max_packet, Handlers handlers) {
    auto seeds = parse_redis_addresses(redis);
    if (!seeds.ok()) return seeds.failure();
    std::string why;
    for (const RedisAddress& seed : *seeds) {
        Context probe = connect_to(seed, login, why);
        if (!probe) continue;
        const Reply pong = command(probe.get(), {"PING"});
        // PING is answered with a status; an error reply, such as a demand for a login, has
        // another type and passes on to the next seed.
        if (!pong || pong->type != REDIS_REPLY_STATUS) {
            why = "does not answer";
            continue;
        }
        auto answer = ask_slot_map(probe.get(), seed, why);
        if (!answer) continue;
        // This empties the vector the loop walks, so it must return at once.
        return std::unique_ptr<CellBridge>(new CellBridge(std::move(seeds.value()), login, answer->cluster,
                                                          std::move(answer->map), node, max_packet,
                                                          std::move(handlers)));
    }
    return fail("cannot reach Redis at " + redis + ": " + why);
}

CellBridge::CellBridge(std::vector<RedisAddress> seeds, RedisLogin login, bool cluster, SlotMap map,
                       std::uint64_t node, std::size_t max_packet, Handlers handlers)
    : seeds_(std::move(seeds)),
      login_(std::move(login)),
      cluster_(cluster),
      node_(node),
      own_channel_(node_channel(node)),
      max_packet_(max_packet),
      on_packet_(std::move(handlers.on_packet)),
      on_message_(std::move(handlers.on_message)),
      on_log_(std::move(handlers.on_log)),
      map_(std::make_shared<const SlotMap>(std::move(map))) {
    // Needs no lock, as no thread runs yet; the threads start last because they share the members
    // set up above.
    wanted_.insert(own_channel_);
    if (cluster_) on_log_("redis: cluster of " + std::to_string(map_->shards().size()) + " masters (" +
                          addresses_text(map_->shards()) + ")");
    publisher_ = std::thread([this] { publish_loop(); });
    listener_ = std::thread([this] { listen_loop(); });
    keyer_ = std::thread([this] { keys_loop(); });
}

CellBridge::~CellBridge() {
    {
        // Set under the lock, so that a thread between checking the flag and waiting cannot miss
        // the wake-up. The joins mean that no handler may destroy the bridge: a thread cannot join
        // itself.
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    jobs_wake_.notify_all();
    publisher_.join();
    listener_.join();
    keyer_.join();
}

void CellBridge::Link::connected(const RedisAddress& server) {
    if (const auto it = down_.find(server); it != down_.end()) {
        const auto down_s = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - it->second).count();
        down_.erase(it);
        ++bridge_.reconnects_;
        bridge_.on_log_(std::string("redis: ") + what_ + " connection to " + server.text() + " open again after " +
                        std::to_string(down_s) + " s");
    } else if (seen_.insert(server).second) {
        bridge_.on_log_(std::string("redis: ") + what_ + " connection to " + server.text() + " open");
    }
    // With two servers down, the first to return leaves this false until the second is back or
    // forgotten.
    up_ = down_.empty();
}

void CellBridge::Link::failed(const RedisAddress& server, const std::string& why) {
    up_ = false;
    // emplace keeps the first failure's time: failures at 0, 1 and 2 s and success at 3 s log one
    // loss and "after 3 s".
    if (!down_.emplace(server, Clock::now()).second) return;
    bridge_.on_log_(std::string("redis: ") + what_ + " connection to " + server.text() + " lost: " + why +
                    " - trying again every second; " + meanwhile_);
}

// Without this, a lost server that left the map would hold up_ at false for good.
void CellBridge::Link::forget(const RedisAddress& server) {
    down_.erase(server);
    seen_.erase(server);
    if (!down_.empty()) return;
    // Up again once the next connection is made (a listening one is made at once).
    up_ = true;
}

// Each counter is read on its own, so the figures may be from slightly different moments.
RedisStats CellBridge::stats() const {
    RedisStats s;
    s.publish_up = publishing_.up();
    s.listen_up = listening_.up();
    s.keys_up = keying_.up();
    s.reconnects = reconnects_;
    s.published = published_;
    s.received = received_;
    s.dropped = dropped_;
    s.publish_lag_s = static_cast<double>(lag_us_.load()) / 1e6;
    s.queued = queued_;
    s.channels = channels_;
    return s;
}

}  // namespace corvane::relay
