/*
 * Admits connections by evicting the oldest unpinned one; the map is ordered by ticket, so the
 * first match of a linear search is the oldest.
 */
#include "http/http_room.h"

#include <algorithm>

namespace corvane::relay {

std::map<HttpRoom::Ticket, HttpRoom::Place>::iterator HttpRoom::oldest(std::string_view address) {
    return std::find_if(held_.begin(), held_.end(), [address](const auto& entry) {
        return !entry.second.pinned && (address.empty() || entry.second.address == address);
    });
}

HttpRoom::Admission HttpRoom::admit(std::string_view address) {
    Admission out;
    const auto same = static_cast<std::size_t>(
        std::count_if(held_.begin(), held_.end(), [address](const auto& e) { return e.second.address == address; }));
    if (same >= max_per_address_) {
        // When all places of this address are pinned, nothing is evicted here and the address may
        // go over its share.
        if (const auto it = oldest(address); it != held_.end()) {
            out.evicted.push_back(it->first);
            held_.erase(it);
        }
    }
    // An eviction above has already freed a place, so one admission evicts at most one connection.
    if (held_.size() >= max_total_) {
        const auto it = oldest({});
        if (it == held_.end()) return out;
        out.evicted.push_back(it->first);
        held_.erase(it);
    }
    out.ticket = next_++;
    held_.emplace(out.ticket, Place{std::string(address), false});
    return out;
}

void HttpRoom::pin(Ticket ticket) {
    if (const auto it = held_.find(ticket); it != held_.end()) it->second.pinned = true;
}

void HttpRoom::leave(Ticket ticket) { held_.erase(ticket); }

}  // namespace corvane::relay
