/*
 * Keeps one small index per slot into a list of shards, so a lookup is an array read. assign()
 * changes both together, so a pointer from shard_of() must not be kept across it.
 */
#include "cluster/slot_map.h"

#include <algorithm>

namespace corvane::relay {

SlotMap SlotMap::single(const RedisAddress& server) {
    SlotMap m;
    m.assign(0, redis_slot_count - 1, server);
    return m;
}

void SlotMap::assign(std::uint16_t first, std::uint16_t last, const RedisAddress& shard) {
    if (first > last || last >= redis_slot_count) return;
    auto at = std::find(shards_.begin(), shards_.end(), shard);
    if (at == shards_.end()) at = shards_.insert(shards_.end(), shard);
    const auto index = static_cast<std::uint16_t>(at - shards_.begin());
    std::fill(owner_.begin() + first, owner_.begin() + last + 1, index);
    // A shard left without slots goes.
    for (std::size_t i = shards_.size(); i-- > 0;) {
        if (std::find(owner_.begin(), owner_.end(), i) != owner_.end()) continue;
        shards_.erase(shards_.begin() + static_cast<std::ptrdiff_t>(i));
        // Later shards moved down one place: with A, B, C, erasing B turns C's index from 2 to 1.
        // Walking backwards leaves the indexes still to be visited unchanged.
        for (auto& o : owner_) {
            if (o != none && o > i) --o;
        }
    }
}

const RedisAddress* SlotMap::shard_of(std::uint16_t slot) const {
    if (slot >= redis_slot_count || owner_[slot] == none) return nullptr;
    return &shards_[owner_[slot]];
}

}  // namespace corvane::relay
