/*
 * Feeds addresses to parse_url, is_service_relay and relay_name and compares the results with
 * tables. The ParseUrl tests fix which addresses split into host, port, TLS flag and path, and
 * which give no value. The RelayName test fixes which addresses count as the service itself, and
 * the text shown for any other relay. SCOPED_TRACE puts the address into a failure message, since
 * the rows share one loop.
 */
#include <gtest/gtest.h>

#include "corvane/build_config.h"
#include "online/relay_name.h"
#include "online/url.h"

namespace corvane::online {
namespace {

// Shifts just the bytes a to z, whatever the locale, so dots, digits and hyphens in a host stay as
// they are.
std::string ascii_upper_for_test(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

TEST(ParseUrl, SplitsValidAddresses) {
    struct Case {
        const char* url;
        const char* host;
        std::uint16_t port;
        bool tls;
        const char* path;
    };
    // Without a port, wss gives 443 and ws gives 80; without a path, the path is "/". The query is
    // cut off, one plus sign before the port is accepted, and an IPv6 host keeps its brackets.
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
    // A port must be digits that fit 16 bits, so 99999, an empty port, "-1", "80x" and "++80"
    // fail. The scheme is matched in lower case, so "WSS" fails too.
    for (const char* url : {"ws://host:99999/x", "ws://host:/x", "https://host/api", "http://host/api",
                            "ws://host:-1/", "ws://host:80x/", "ws://host:++80/", "wss//host", "", "WSS://host/"}) {
        EXPECT_FALSE(parse_url(url).has_value()) << url;
    }
}

TEST(RelayName, TheServiceByItsOwnNameAGroupsRelayByItsHost) {
    const std::string service = std::string("wss://") + site + "/api/traffic";
    // Upper case in the host and a spelled-out default port must still be recognised as the
    // service.
    const std::string upper = std::string("wss://") + ascii_upper_for_test(site) + ":443/api/traffic";
    struct Case {
        std::string url;
        bool service;
        std::string name;
    };
    // A host that merely begins with the service's name is another relay. In shown names an escape
    // byte becomes U+FFFD (EF BF BD), and a host of 300 letters is cut to 100.
    const Case cases[] = {
        {service, true, "the Orbalan server"},
        {upper, true, "the Orbalan server"},
        {"", true, "the Orbalan server"},  // no relay at all: the texts stay the service's
        {"wss://relay.example.org/api/traffic", false, "the relay relay.example.org"},
        {"ws://127.0.0.1:8443/api/traffic", false, "the relay 127.0.0.1"},
        {"wss://[::1]:9000/api/traffic", false, "the relay [::1]"},
        {std::string("wss://") + site + ".example.org/api/traffic", false,
         std::string("the relay ") + site + ".example.org"},
        {"wss://bad\x1b[2Jhost/api/traffic", false, "the relay bad\xEF\xBF\xBD[2Jhost"},
        {"wss://" + std::string(300, 'h') + "/api/traffic", false, "the relay " + std::string(100, 'h')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_service_relay(c.url), c.service);
        EXPECT_EQ(relay_name(c.url), c.name);
    }
}

}  // namespace
}  // namespace corvane::online
