#pragma once

// Room for the connections that have not (yet) become relay connections: HTTP requests and
// upgrades in progress. A newcomer always finds room: when its address already holds its share,
// or when all places are taken, the oldest connection gives way. So slow or idle sockets, from
// one address or from many, can never keep a plug-in from reaching the relay.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::relay {

class HttpRoom {
public:
    using Ticket = std::uint64_t;  // 0: none

    HttpRoom(std::size_t max_total, std::size_t max_per_address)
        : max_total_(max_total), max_per_address_(max_per_address) {}

    struct Admission {
        Ticket ticket = 0;           // 0 when every place is held by a connection that may not give way
        std::vector<Ticket> evicted;  // connections to close now; already out of the room
    };
    // Takes in a new connection from `address` (any text that names a client address).
    Admission admit(std::string_view address);
    // The connection is upgrading: it keeps its place until it leaves.
    void pin(Ticket ticket);
    // The connection ended; no-op for tickets that were evicted.
    void leave(Ticket ticket);
    std::size_t size() const { return held_.size(); }

private:
    struct Place {
        std::string address;
        bool pinned = false;
    };
    // The oldest place that may give way, among those of `address` or among all when empty.
    std::map<Ticket, Place>::iterator oldest(std::string_view address);

    std::size_t max_total_;
    std::size_t max_per_address_;
    Ticket next_ = 1;
    std::map<Ticket, Place> held_;  // by age: tickets only grow
};

}  // namespace corvane::relay
