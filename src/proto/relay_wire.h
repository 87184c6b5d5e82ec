#pragma once

// What the plug-in and the relay server must agree on beyond the packet and the WebSocket
// framing: the traffic endpoint and its query, the relay id, the texts the relay sends, the
// account key header, and which pilots the relay forwards to whom.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane {

// The relay's traffic endpoint; the plug-in opens it as a WebSocket.
inline constexpr std::string_view traffic_path = "/api/traffic";

// The relay's livery store: GET "?h=<hash>" for a picture, "?h=<hash>&has=1" to ask whether it
// is stored; POST "?h=<hash>" with the picture and key_header to store one.
inline constexpr std::string_view livery_endpoint = "/api/livery";

// The header that carries the pilot key on plain HTTP requests (livery upload).
inline constexpr std::string_view key_header = "X-ORB-Key";

// The text a relay sends before it closes a connection that a newer one of the same account
// replaced, and the close code it closes with.
inline constexpr std::string_view replaced_text = R"({"t":"err","code":"replaced"})";
inline constexpr std::uint16_t replaced_close_code = 4001;

// The reason of the close (code 1008) that ends the connections of an account the relay's keys
// file no longer holds: the plug-in shows it to the pilot.
inline constexpr std::string_view removed_reason = "your account was removed from this relay";

// Each pilot flying online receives the nearest 19 others within 100 nm.
inline constexpr std::size_t relay_neighbours = 19;
inline constexpr double relay_range_nm = 100.0;

// A client that shows traffic beyond the planes it draws (the simulator's TCAS takes 63 targets)
// asks our relay for more with "targets=<n>" in its traffic query: the relay then also sends it
// the nearest 20th to n-th within relay_range_nm, each sender's State at most once every
// relay_target_interval_s. n is taken within [relay_neighbours, relay_targets]. A relay that does
// not know the parameter ignores it, as it ignores every name it does not know.
inline constexpr std::string_view targets_param = "targets";
inline constexpr std::size_t relay_targets = 63;
inline constexpr double relay_target_interval_s = 0.5;

inline constexpr double earth_radius_m = 6'371'000.0;
inline constexpr double nautical_mile_m = 1852.0;

// Great-circle distance (haversine on a sphere of earth_radius_m), in metres.
double great_circle_m(double lat1, double lon1, double lat2, double lon2);

// The relay id of a sender id: "xpc" and 8 lower-case hex digits.
std::string relay_id(std::uint32_t sender_id);
// The sender id of a relay id; nothing unless it is exactly that form and not 0.
std::optional<std::uint32_t> parse_relay_id(std::string_view text);

// The first text a relay client gets: {"t":"hello","cs":"..."}, the callsign a JSON string.
std::string hello_text(std::string_view callsign);
// The callsign in a text that starts as hello_text() does, JSON escapes decoded; nothing for any
// other text.
std::optional<std::string> hello_callsign(std::string_view text);

// Query parameters with %XX decoded; the first of repeated names wins. Fails on a bad escape.
using QueryParams = std::map<std::string, std::string, std::less<>>;
Result<QueryParams> parse_query(std::string_view query);

// What a relay client says when it opens the traffic endpoint.
struct TrafficQuery {
    std::uint32_t sender_id = 0;  // as its relay id
    bool sim = false;             // 1: flies with everyone; 0: only shown on the map
    std::string key;              // the pilot key; may be empty
    std::size_t targets = relay_neighbours;  // how many nearest it receives, within [relay_neighbours, relay_targets]
};
// "id=xpc0000abcd&view=0&sim=1&key=..." and, when `targets` is above relay_neighbours,
// "&targets=<n>". The values go in as they are: a relay id and a pilot key hold nothing that a
// query would have to escape.
std::string traffic_query(std::string_view relay_id, bool sim, std::string_view key,
                          std::size_t targets = relay_neighbours);
// The parameters of a traffic query, %XX decoded; the first of repeated names wins. A targets
// value beyond the limits is taken at the nearest limit; one that is not a decimal number fails.
Result<TrafficQuery> parse_traffic_query(std::string_view query);

}  // namespace corvane
