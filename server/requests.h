#pragma once

// What clients ask: query strings, the traffic request and the texts the relay answers with.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::relay {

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

}  // namespace corvane::relay
