#pragma once

// The relay's logic without sockets: accounts and keys, request parsing, the livery store rules
// and the router that decides which connection receives which packet.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "xplm/result.h"

namespace corvane::relay {

// --- accounts --------------------------------------------------------------------------------

// The keys file: one "KEY callsign" per line; blank lines and lines starting with "#" are
// ignored. Keys are kept only as SHA-256 digests and compared in constant time.
class KeyTable {
public:
    static Result<KeyTable> parse(std::string_view text);
    static Result<KeyTable> load(const std::filesystem::path& path);

    // The account index of a key, or nothing. Looks at every entry whatever matches, so the
    // time taken tells nothing about the stored keys.
    std::optional<std::size_t> find(std::string_view key) const;
    const std::string& callsign(std::size_t account) const { return entries_[account].callsign; }
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::array<unsigned char, 32> digest{};
        std::string callsign;
    };
    std::vector<Entry> entries_;
};

// --- requests --------------------------------------------------------------------------------

// Query parameters with %XX decoded; the first of repeated names wins. Fails on a bad escape.
Result<std::map<std::string, std::string, std::less<>>> parse_query(std::string_view query);

// What a relay client says when it opens "/api/traffic".
struct TrafficQuery {
    std::uint32_t sender_id = 0;  // from the relay id "xpc" + 8 lower-case hex digits
    bool sim = false;             // 1: flies with everyone; 0: only shown on the map
    std::string key;
};
Result<TrafficQuery> parse_traffic_query(std::string_view query);

// Text for a JSON string value: quote, backslash and control characters escaped.
std::string json_escape(std::string_view text);
// The first text a relay client gets: {"t":"hello","cs":"..."}.
std::string hello_text(std::string_view callsign);

inline constexpr std::string_view replaced_text = R"({"t":"err","code":"replaced"})";
inline constexpr std::uint16_t replaced_close_code = 4001;

// --- WebSocket framing (server side) ---------------------------------------------------------

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string websocket_accept(std::string_view client_key);
// Whether a Sec-WebSocket-Key is the Base64 form of 16 bytes.
bool valid_websocket_key(std::string_view client_key);

namespace opcode {
inline constexpr std::uint8_t continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10;
}
inline constexpr std::size_t max_frame_header = 10;
// Writes the header of an unmasked, final server frame; returns its length.
std::size_t frame_header(std::uint8_t op, std::size_t length, std::uint8_t* out);
// Payload of a close frame: the code, big-endian, then the reason.
std::string close_payload(std::uint16_t code, std::string_view reason);

// Turns the bytes a client sends into whole messages: unmasks, joins fragments, answers
// nothing itself. Refuses what RFC 6455 forbids a client and messages over the size limit.
class FrameReader {
public:
    struct Message {
        std::uint8_t op = 0;                    // text, binary, close, ping or pong
        std::span<const std::uint8_t> payload;  // valid until the next append() or next()
    };
    struct Error {
        std::uint16_t code = 0;  // close code to send: 1002 protocol error, 1009 too big
        std::string reason;
    };
    enum class Status { need_more, message, error };

    explicit FrameReader(std::size_t max_message) : max_message_(max_message) {}
    void append(std::span<const std::uint8_t> bytes);
    // The next whole message into `message`, or need_more, or an error (after which the
    // connection is to be closed with error().code).
    Status next(Message& message);
    const Error& error() const { return error_; }
    // Bytes held: unread input plus a message being joined.
    std::size_t buffered() const { return buf_.size() - pos_ + joined_.size(); }

private:
    std::size_t max_message_;
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0;
    std::vector<std::uint8_t> joined_;  // fragments of a message so far
    std::uint8_t joined_op_ = 0;        // its opcode; 0 when none is being joined
    bool clear_joined_ = false;         // the joined message was handed out last time
    Error error_;
};

// --- livery store and update files ---------------------------------------------------------------

inline constexpr std::size_t max_livery_bytes = 1'500'000;

// Exactly 32 lower-case hexadecimal digits: the only names that reach the livery folder.
bool valid_livery_hash(std::string_view hash);
// First 16 bytes of the SHA-256 of the picture as 32 lower-case hex digits.
std::string livery_hash(std::span<const std::uint8_t> picture);
// Why an upload for this hash is refused, or success.
Status check_livery(std::string_view hash, std::span<const std::uint8_t> picture);
std::filesystem::path livery_path(const std::filesystem::path& data_dir, std::string_view hash);
// Writes the picture under a temporary name and renames it into place.
Status store_livery(const std::filesystem::path& data_dir, std::string_view hash,
                    std::span<const std::uint8_t> picture);

// A plain file name that can only name a file inside one folder: letters, digits, ".", "-"
// and "_", not starting with ".".
bool valid_file_name(std::string_view name);

// --- limits and options --------------------------------------------------------------------------

struct Limits {
    std::size_t max_message = 64 * 1024;        // bytes of one WebSocket message
    std::uint32_t max_rate = 100;               // messages a second per connection; excess dropped
    std::uint32_t flood_factor = 10;            // max_rate * this in one second closes the connection
    std::size_t max_connections = 2000;         // relay connections in all
    std::size_t max_http = 256;                 // other open HTTP connections
    std::size_t queue_messages = 256;           // outgoing messages waiting per connection
    std::size_t queue_bytes = 1024 * 1024;      // outgoing bytes waiting per connection
    double refresh_s = 0.2;                     // how often the nearest sets are recomputed
};

struct ServerOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port
    std::filesystem::path tls_cert;
    std::filesystem::path tls_key;
    std::filesystem::path keys_file;
    std::filesystem::path data_dir;
    Limits limits;
    bool quiet = false;
};

// The command line of corvane-relay (without the program name); "--help" gives an error whose
// text is the usage.
Result<ServerOptions> parse_args(std::span<const std::string_view> args);
std::string usage();

// --- routing -------------------------------------------------------------------------------------

// Allows max_rate messages in each one-second window; far beyond that the sender is flooding.
class RateLimiter {
public:
    enum class Verdict { pass, drop, close };
    RateLimiter(std::uint32_t per_second, std::uint32_t flood_factor)
        : per_second_(per_second), flood_(static_cast<std::uint64_t>(per_second) * flood_factor) {}
    Verdict admit(double now);

private:
    std::uint32_t per_second_;
    std::uint64_t flood_;
    double window_start_ = -1e300;
    std::uint64_t count_ = 0;
};

using ConnId = std::uint64_t;
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// The connection side the router talks to.
class Sink {
public:
    // One binary message (a packet) for this connection.
    virtual void deliver(const SharedBytes& packet) = 0;
    // Another connection of the same account has opened: say so and close.
    virtual void replaced() = 0;

protected:
    ~Sink() = default;
};

inline constexpr double earth_radius_m = 6'371'000.0;
inline constexpr double nautical_mile_m = 1852.0;
// Great-circle distance (haversine) in metres.
double distance_m(double lat1, double lon1, double lat2, double lon2);

struct RouterOptions {
    std::size_t neighbours = 19;
    double range_m = 100 * nautical_mile_m;
};

// Everything the router knows about one connection.
struct Peer {
    Sink* sink = nullptr;
    std::size_t account = 0;
    std::uint32_t sender_id = 0;
    bool sim = false;
    bool has_position = false;
    double lat = 0;
    double lon = 0;
    double unit[3] = {0, 0, 0};  // position on the unit sphere
    SharedBytes hello;           // latest Hello, handed to receivers that start to see us
    std::vector<ConnId> nearest;    // senders this connection receives (sorted)
    std::vector<ConnId> receivers;  // connections that receive this one
    std::string meta;               // latest flight metadata text, for the map
    bool on_map = true;             // false after {"t":"off"}
};

// Which packet goes where. A State, Hello or Bye from S goes to every other sim connection R
// whose nearest set holds S: the `neighbours` nearest positioned sim senders within `range_m` of R.
// The sets are recomputed by refresh(), which the server calls every Limits::refresh_s, so
// forwarding follows positions at most one refresh period late. A sender that starts to be seen
// by R is introduced with its latest Hello at that refresh. A Hit goes only to the connection
// whose sender id is its target. Packets whose sender id is not the connection's own are dropped.
class Router {
public:
    explicit Router(RouterOptions options = {}) : options_(options) {}

    // Whether a new connection may use this sender id: it is free or held by the same account.
    bool id_available(std::size_t account, std::uint32_t sender_id) const;
    // Registers a connection. An open connection of the same account is told it was replaced
    // and removed first. Fails when another account holds the sender id.
    Status add(ConnId id, Sink& sink, std::size_t account, std::uint32_t sender_id, bool sim);
    // Forgets a connection (no-op for unknown ids). Unless another connection took over its
    // sender id, its receivers get a Bye so they stop showing it at once.
    void remove(ConnId id);

    void on_binary(ConnId id, std::span<const std::uint8_t> bytes);
    void on_text(ConnId id, std::string_view text);
    void refresh();

    std::size_t size() const { return peers_.size(); }
    const Peer* peer(ConnId id) const;

private:
    void forward(const Peer& from, const SharedBytes& bytes);
    void drop_links(ConnId id, Peer& peer);

    RouterOptions options_;
    std::unordered_map<ConnId, Peer> peers_;
    std::unordered_map<std::uint32_t, ConnId> by_sender_;
    std::unordered_map<std::size_t, ConnId> by_account_;
    // Scratch space of refresh(), kept to avoid reallocating each time.
    struct Candidate {
        double lat;
        double x, y, z;
        ConnId id;
        std::uint32_t sender_id;
    };
    std::vector<Candidate> candidates_;
};

}  // namespace corvane::relay
