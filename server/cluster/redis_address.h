#pragma once

// The Redis servers a relay node is told to reach: "HOST:PORT", or several separated by commas
// (seeds of one Redis Cluster, any of which tells where the others are).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvane::relay {

struct RedisAddress {
    std::string host;
    std::uint16_t port = 0;

    // "HOST:PORT", as the log names it and as Redis' own redirections write it.
    std::string text() const;
    bool operator==(const RedisAddress&) const = default;
    auto operator<=>(const RedisAddress&) const = default;
};

// "HOST:PORT" (an IPv6 host in brackets or not); fails on anything else.
Result<RedisAddress> parse_redis_address(std::string_view text);
// One or more addresses separated by commas; fails on an empty list or a bad address.
Result<std::vector<RedisAddress>> parse_redis_addresses(std::string_view text);

}  // namespace corvane::relay
