#pragma once

// Splitting the relay address into the parts a connection needs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::online {

struct ParsedUrl {
    std::string host;  // as written in the URL (an IPv6 literal keeps its brackets)
    std::uint16_t port = 0;
    bool tls = false;
    std::string path;  // without the query; "/" when the URL has none
};

// "wss://host[:port][/path][?query]" or "ws://..."; nothing for any other text.
std::optional<ParsedUrl> parse_url(std::string_view url);

}  // namespace corvane::online
