#pragma once

// The relay's limits and command line.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stores/livery_ledger.h"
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
    std::size_t max_map_pages = 500;            // map pages open at once, each with its live feed
    std::size_t max_map_pages_per_address = 8;  // of those from one client address (IPv6: one /64)
    double map_feed_s = 1.0;                    // how often the map pages get what changed
    LiveryLimits livery;                        // what the livery store keeps
    std::uint32_t map_rate = 10;                // map listing requests a second per client address
};

inline constexpr std::size_t max_threads = 256;
inline constexpr std::uint32_t max_write_delay_us = 100'000;
inline constexpr std::uint32_t max_drain_ms = 600'000;

struct ServerOptions {
    // What the command line asks for: serving, or only a text on standard output.
    enum class Action { serve, help, version, check };
    Action action = Action::serve;
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port
    std::filesystem::path tls_cert;
    std::filesystem::path tls_key;
    std::filesystem::path keys_file;
    std::filesystem::path data_dir;
    Limits limits;
    std::size_t threads = 0;  // I/O threads; 0: one for each core
    std::string redis;        // HOST:PORT of the Redis through which nodes share pilots, or several
                              // (a Redis Cluster's seeds) separated by commas; empty: none
    std::string redis_user;      // Redis AUTH user; empty: the default user
    std::string redis_password;  // Redis AUTH password; empty: none. Only from a configuration file
    bool send_ring = true;    // each thread sends its plain connections' writes through io_uring, where it can
    double drain_s = 0;       // s between a stop signal and the stop, while /healthz answers 503
    bool quiet = false;
};

// The listening address reaches only this machine (127.0.0.0/8, ::1, localhost).
bool loopback_host(std::string_view host);

// Listening beyond this machine without TLS: pilot keys would cross the network in the clear.
bool plain_beyond_loopback(const ServerOptions& o);

// What the log and /healthz say about that.
inline constexpr std::string_view plain_warning =
    "no TLS on an address beyond this machine: pilot keys travel in the clear - give --tls-cert and --tls-key, "
    "or listen on 127.0.0.1 behind a TLS proxy";

// The I/O threads to run: `threads`, or when 0 one for each processor the process may use (its
// affinity mask, as a container or systemd's CPUAffinity= sets it), within max_threads.
std::size_t threads_to_use(const ServerOptions& o);

// The command line of corvane-relay (without the program name). "--help" and "--version" give
// options whose action says so, whatever else is there.
Result<ServerOptions> parse_args(std::span<const std::string_view> args);
// The same, with the options of the file that "--config FILE" names read first, so that the
// command line's own options win.
Result<ServerOptions> parse_command_line(std::span<const std::string_view> args);
// One option as a configuration file's line gives it.
struct ConfigLine {
    std::size_t line = 0;  // from 1
    std::string flag;      // "--name"
    std::string value;     // empty for a switch
    bool operator==(const ConfigLine&) const = default;
};
// A configuration file's options: "name = value" gives "--name" and "value", a bare "name" gives
// "--name"; blank lines and lines starting with "#" are skipped, and a "#" after white space
// starts a comment that runs to the end of the line. Fails, with the line number, on a line that
// names no option or a switch with a value.
Result<std::vector<ConfigLine>> config_file_lines(std::string_view text);
// The settings in effect, one "name = value" a line as a configuration file would give them, the
// Redis password only as "(set)"; for --check-config.
std::string effective_settings(const ServerOptions& o, std::size_t threads_in_use);
// The full help: every option, what it does and its default.
std::string usage();
// "corvane-relay VERSION".
std::string version_text();

}  // namespace corvane::relay
