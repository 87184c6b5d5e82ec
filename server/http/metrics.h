#pragma once

// The text of /metrics (the Prometheus text exposition format, version 0.0.4) from counters the
// server keeps, and the process's own figures. Nothing here touches the forwarding path: the
// server fills a snapshot from atomics, and everything else happens on the asking thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "cluster/cell_bridge_stats.h"
#include "http/counters.h"

namespace corvane::relay {

struct ProcessStats {
    double cpu_s = 0;                   // user and system time so far
    std::uint64_t resident_bytes = 0;
    std::uint64_t virtual_bytes = 0;
    std::uint64_t open_fds = 0;
    std::uint64_t max_fds = 0;
};
// This process's figures, from getrusage() and /proc; what cannot be read stays 0.
ProcessStats read_process_stats();

struct MetricsSnapshot {
    ThreadCounters threads;                   // summed over the I/O threads (add_thread)
    std::int64_t relay_connections = 0;       // upgraded, or being upgraded
    std::int64_t http_connections = 0;        // other open TCP connections
    std::int64_t other_node_pilots = 0;       // pilots that other nodes serve, seen here
    std::uint64_t accepted = 0;               // TCP connections accepted
    std::uint64_t other_nodes_dropped = 0;    // their packets dropped, our inbox full
    std::uint64_t accounts = 0;               // in the keys file
    std::uint64_t reloads_done = 0;           // SIGHUP reloads whose every file read
    std::uint64_t reloads_failed = 0;         // those that kept something loaded before
    std::uint64_t map_listings_built = 0;     // /api/map listings built (at most one a second)
    std::uint64_t map_refused = 0;            // /api/map requests over the per-address rate (429)
    std::uint64_t livery_refused_rate = 0;    // uploads over an account's new pictures an hour (429)
    std::uint64_t livery_refused_full = 0;    // uploads refused as the store or its disk is full (507)
    std::uint64_t livery_pictures = 0;        // in the livery store
    std::uint64_t livery_bytes = 0;           // their bytes
    std::optional<double> certificate_expiry;  // s since 1970: when the TLS certificate ends
    std::optional<RedisStats> redis;           // when the node shares pilots through Redis
    double start_time = 0;                     // s since 1970
    bool stopping = false;
    ProcessStats process;

    // Adds one I/O thread's counters to `threads`.
    void add_thread(const ThreadCounters& t);
};

std::string render_metrics(const MetricsSnapshot& m);

}  // namespace corvane::relay
