#pragma once

// How a node's link to Redis fares, as /metrics and /healthz show it.

#include <cstddef>
#include <cstdint>

namespace corvane::relay {

struct RedisStats {
    bool publish_up = false;      // the publishing connection is open (or not yet needed since start)
    bool listen_up = false;       // the listening connection is open
    bool keys_up = false;         // the key connection is open (or not yet needed since start)
    std::uint64_t reconnects = 0;  // connections made again after one was lost
    std::uint64_t published = 0;   // packets Redis confirmed
    std::uint64_t received = 0;    // packets of other nodes received
    std::uint64_t dropped = 0;     // packets not published: the queue was full or Redis away
    double publish_lag_s = 0;      // the latest batch: from its oldest packet queued to Redis' answer
    std::size_t queued = 0;        // packets waiting to be published
    std::size_t channels = 0;      // cells listened to

    bool up() const { return publish_up && listen_up && keys_up; }
};

}  // namespace corvane::relay
