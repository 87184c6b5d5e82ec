/*
 * Checks parse_url against two tables: accepted addresses are compared part by part, and malformed
 * ones must come back as an empty optional.
 */
#include <gtest/gtest.h>

#include "online/url.h"

namespace corvane::online {
namespace {

TEST(ParseUrl, SplitsValidAddresses) {
    struct Case {
        const char* url;
        const char* host;
        std::uint16_t port;
        bool tls;
        const char* path;
    };
    // The rows pin the defaults: without a port wss gives 443 and ws gives 80, and without a path
    // the result is "/". A query is dropped, one leading plus before the port is accepted, and an
    // IPv6 host keeps its brackets.
    const Case cases[] = {
        {"wss://relay.example.net/api/traffic", "relay.example.net", 443, true, "/api/traffic"},
        {"ws://10.0.0.7:8080", "10.0.0.7", 8080, false, "/"},
        {"ws://host.example/api/traffic?id=1&x=2", "host.example", 80, false, "/api/traffic"},
        {"wss://host.example:+8443/a/b?q", "host.example", 8443, true, "/a/b"},
        {"wss://[::1]:9000/x", "[::1]", 9000, true, "/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto u = parse_url(c.url);
        ASSERT_TRUE(u.has_value());
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->port, c.port);
        EXPECT_EQ(u->tls, c.tls);
        EXPECT_EQ(u->path, c.path);
    }
}

TEST(ParseUrl, RefusesInvalidAddresses) {
    for (const char* url : {"ws://host:99999/x", "ws://host:/x", "https://host/api", "http://host/api",
                            "ws://host:-1/", "ws://host:80x/", "ws://host:++80/", "wss//host", "", "WSS://host/"}) {
        EXPECT_FALSE(parse_url(url).has_value()) << url;
    }
}

}  // namespace
}  // namespace corvane::online
