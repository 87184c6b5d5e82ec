/*
 * Learns which master holds each slot and shares that map between the bridge's threads. A
 * published map is never edited: moved() and refresh_map() put a new one in its place under
 * map_mutex_, so a snapshot from slot_map() can be read without a lock. map_stale_ asks for a
 * refresh, which the worker loops make before taking their snapshot.
 */
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "base/text.h"
#include "cluster/cell_bridge.h"
#include "cluster/cell_bridge_connections.h"
#include "cluster/redis_slot.h"

namespace corvane::relay {

namespace redis_link {

std::optional<SlotAnswer> ask_slot_map(redisContext* c, const RedisAddress& asked, std::string& why) {
    const Reply r = command(c, {"CLUSTER", "SLOTS"});
    if (!r) {
        why = error_of(c);
        return std::nullopt;
    }
    if (r->type == REDIS_REPLY_ERROR) {
        // A server without cluster mode refuses the command with this text, which counts as an
        // answer: the server asked holds all the slots.
        if (text_of(r.get()).find("cluster support disabled") != std::string_view::npos) {
            return SlotAnswer{SlotMap::single(asked), false};
        }
        why = printable_text(text_of(r.get()));
        return std::nullopt;
    }
    if (r->type != REDIS_REPLY_ARRAY) {
        why = "unexpected answer to CLUSTER SLOTS";
        return std::nullopt;
    }
    // [first slot, last slot, [host, port, id, ...], replicas...] for each range.
    SlotAnswer a{{}, true};
    for (std::size_t i = 0; i < r->elements; ++i) {
        const redisReply* e = r->element[i];
        if (e->type != REDIS_REPLY_ARRAY || e->elements < 3) continue;
        const redisReply* first = e->element[0];
        const redisReply* last = e->element[1];
        const redisReply* master = e->element[2];
        // A malformed range is skipped and the others still count. The port check keeps the cast
        // below exact, as 70000 would otherwise wrap to 4464.
        if (first->type != REDIS_REPLY_INTEGER || last->type != REDIS_REPLY_INTEGER || first->integer < 0 ||
            last->integer >= redis_slot_count || master->type != REDIS_REPLY_ARRAY || master->elements < 2 ||
            master->element[0]->type != REDIS_REPLY_STRING || master->element[1]->type != REDIS_REPLY_INTEGER ||
            master->element[1]->integer <= 0 || master->element[1]->integer > 65535) {
            continue;
        }
        RedisAddress shard{std::string(text_of(master->element[0])), static_cast<std::uint16_t>(master->element[1]->integer)};
        if (shard.host == "?") continue;            // an endpoint the cluster does not know
        // Only the host is filled in; the port stays the one in the reply.
        if (shard.host.empty()) shard.host = asked.host;  // the server asked
        a.map.assign(static_cast<std::uint16_t>(first->integer), static_cast<std::uint16_t>(last->integer), shard);
    }
    if (a.map.empty()) {
        why = "the cluster holds no slots";
        return std::nullopt;
    }
    return a;
}

std::string addresses_text(const std::vector<RedisAddress>& all) {
    std::string out;
    for (const RedisAddress& a : all) out += (out.empty() ? "" : ", ") + a.text();
    return out;
}

}  // namespace redis_link

using namespace redis_link;

namespace {

constexpr auto refresh_every = std::chrono::milliseconds(500);      // the slot map is learned at most this often

}  // namespace

std::shared_ptr<const SlotMap> CellBridge::slot_map() const {
    const std::lock_guard lock(map_mutex_);
    return map_;
}

void CellBridge::moved(std::uint16_t slot, const RedisAddress& server) {
    {
        const std::lock_guard lock(map_mutex_);
        // The copy is made under the lock too, so two threads patching different slots cannot
        // overwrite each other's change.
        auto patched = std::make_shared<SlotMap>(*map_);
        patched->assign(slot, slot, server);
        map_ = std::move(patched);
    }
    // A MOVED tells of one slot only, and others may have moved with it, so the full map is still
    // wanted.
    map_stale_ = true;
}

void CellBridge::refresh_map() {
    if (!cluster_) {
        map_stale_ = false;
        return;
    }
    const std::unique_lock busy(refresh_mutex_, std::try_to_lock);
    // A thread that finds another one refreshing goes on with the present map instead of waiting.
    // map_stale_ stays set, so a later turn tries again. refreshed_ is read only once
    // refresh_mutex_ is held.
    if (!busy.owns_lock() || Clock::now() - refreshed_ < refresh_every) return;
    // The time is set before asking, so a round in which no server answers also counts towards the
    // interval: 300 ms later a call returns at once, and after 500 ms it asks again.
    refreshed_ = Clock::now();
    // Known masters are asked first, then the seeds not among them, which remain a way back when
    // no known master answers.
    std::vector<RedisAddress> ask = slot_map()->shards();
    for (const RedisAddress& seed : seeds_) {
        if (std::find(ask.begin(), ask.end(), seed) == ask.end()) ask.push_back(seed);
    }
    for (const RedisAddress& server : ask) {
        std::string why;
        // This connection serves one question and closes at the end of the pass, apart from those
        // the workers keep.
        const Context c = connect_to(server, login_, why);
        if (!c) continue;
        auto answer = ask_slot_map(c.get(), server, why);
        if (!answer || !answer->cluster) continue;
        map_stale_ = false;
        bool changed = false;
        {
            const std::lock_guard lock(map_mutex_);
            if (*map_ != answer->map) {
                map_ = std::make_shared<const SlotMap>(std::move(answer->map));
                changed = true;
            }
        }
        // slot_map() locks map_mutex_ itself, so this has to stay outside the block above.
        if (changed) on_log_("redis: cluster masters now " + addresses_text(slot_map()->shards()));
        return;
    }
}

}  // namespace corvane::relay
