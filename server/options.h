#pragma once

// The relay's limits and command line.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "livery_ledger.h"
#include "base/result.h"

namespace corvane::relay {

struct Limits {
    std::size_t max_message = 64 * 1024;        // bytes of one WebSocket message
    std::uint32_t max_rate = 100;               // messages a second per connection; excess dropped
    std::uint32_t flood_factor = 10;            // max_rate * this in one second closes the connection
    std::size_t max_connections = 2000;         // relay connections in all
    std::size_t max_http = 256;                 // other open HTTP connections; beyond, the oldest gives way
    std::size_t max_http_per_address = 16;      // of those from one client address (IPv6: one /64)
    double http_request_s = 30;                 // a whole request, head and body, and its answer
    double http_keepalive_s = 5;                // a kept-alive connection's wait for its next request
    std::size_t queue_messages = 256;           // outgoing messages waiting per connection
    std::size_t queue_bytes = 1024 * 1024;      // outgoing bytes waiting per connection
    double refresh_s = 0.2;                     // how often the nearest sets are recomputed
    double write_delay_s = 0;                   // how long forwarded packets may wait to leave
                                                // together; 0: at the end of the loop turn
    LiveryLimits livery;                        // what the livery store keeps
    std::uint32_t map_rate = 10;                // map listing requests a second per client address
};

inline constexpr std::size_t max_threads = 256;
inline constexpr std::uint32_t max_write_delay_us = 100'000;

struct ServerOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port
    std::filesystem::path tls_cert;
    std::filesystem::path tls_key;
    std::filesystem::path keys_file;
    std::filesystem::path data_dir;
    Limits limits;
    std::size_t threads = 0;  // I/O threads; 0: one for each core
    std::string redis;        // HOST:PORT of the Redis through which nodes share pilots; empty: none
    bool send_ring = true;    // each thread sends its plain connections' writes through io_uring, where it can
    bool quiet = false;
};

// The command line of corvane-relay (without the program name); "--help" gives an error whose
// text is the usage.
Result<ServerOptions> parse_args(std::span<const std::string_view> args);
std::string usage();

}  // namespace corvane::relay
