/*
 * Converts between "HOST:PORT" text and addresses; a list is parsed item by item with the
 * single-address parser, and one bad item fails it all.
 */
#include "cluster/redis_address.h"

#include "stores/core_helpers.h"

namespace corvane::relay {

std::string RedisAddress::text() const {
    // Brackets keep the port apart from an IPv6 host: "::1" with port 6379 gives "[::1]:6379",
    // which parses back to the same address.
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Result<RedisAddress> parse_redis_address(std::string_view text) {
    // The last colon splits, so an unbracketed "::1:6379" gives host "::1".
    const std::size_t colon = text.rfind(':');
    RedisAddress a;
    if (colon == std::string_view::npos || colon == 0 || !parse_uint(text.substr(colon + 1), a.port) || a.port == 0) {
        return fail("a Redis address needs HOST:PORT");
    }
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) return fail("a Redis address needs HOST:PORT");
    a.host = std::string(host);
    return a;
}

Result<std::vector<RedisAddress>> parse_redis_addresses(std::string_view text) {
    std::vector<RedisAddress> out;
    for (;;) {
        const std::size_t comma = text.find(',');
        // Without a comma this takes all the remaining text. A trailing comma leaves an empty
        // item, which is refused.
        auto one = parse_redis_address(trim(text.substr(0, comma)));
        if (!one.ok()) return fail("--redis needs HOST:PORT, or several separated by commas");
        out.push_back(std::move(one.value()));
        if (comma == std::string_view::npos) return out;
        text = text.substr(comma + 1);
    }
}

}  // namespace corvane::relay
