/*
 * Parses the relay address afresh on each call to choose between the service's fixed name and the
 * relay's own host, so an address that does not parse gets the service's name.
 */
#include "online/relay_name.h"

#include "base/text.h"
#include "corvane/build_config.h"
#include "online/url.h"

namespace corvane::online {
namespace {

constexpr std::size_t max_shown_host = 100;

}  // namespace

bool is_service_relay(std::string_view relay_url) {
    const auto url = parse_url(relay_url);
    return !url || url->host.empty() || ascii_lower(url->host) == ascii_lower(site);
}

std::string relay_host(std::string_view relay_url) {
    const auto url = parse_url(relay_url);
    // The host is cut before it is cleaned for display.
    return url ? printable_text(std::string_view(url->host).substr(0, max_shown_host)) : std::string();
}

std::string relay_name(std::string_view relay_url) {
    if (is_service_relay(relay_url)) return std::string(service_name);
    return "the relay " + relay_host(relay_url);
}

}  // namespace corvane::online
