#pragma once

// Which Redis server holds each hash slot: a Redis Cluster's masters as CLUSTER SLOTS names them,
// or one server holding every slot where Redis runs without cluster support.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "cluster/redis_address.h"
#include "cluster/redis_slot.h"

namespace corvane::relay {

class SlotMap {
public:
    // A map with every slot on `server`: a Redis without cluster support.
    static SlotMap single(const RedisAddress& server);

    // Gives slots first..last (inclusive, each below redis_slot_count) to `shard`.
    void assign(std::uint16_t first, std::uint16_t last, const RedisAddress& shard);
    // The shard holding the slot, or null when no shard does (a cluster that lost one).
    const RedisAddress* shard_of(std::uint16_t slot) const;
    const RedisAddress* shard_of_key(std::string_view key) const { return shard_of(redis_key_slot(key)); }
    // The shards that hold slots.
    const std::vector<RedisAddress>& shards() const { return shards_; }
    bool empty() const { return shards_.empty(); }
    bool operator==(const SlotMap&) const = default;

private:
    static constexpr std::uint16_t none = 0xffff;
    std::vector<RedisAddress> shards_;
    std::array<std::uint16_t, redis_slot_count> owner_ = filled();  // index into shards_, or none

    static std::array<std::uint16_t, redis_slot_count> filled() {
        std::array<std::uint16_t, redis_slot_count> a;
        a.fill(none);
        return a;
    }
};

}  // namespace corvane::relay
