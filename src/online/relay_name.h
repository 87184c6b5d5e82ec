#pragma once

// How the pilot's texts name the relay in use: the Orbalan web service by its own name, a group's
// relay by its host, so that no text sends a group's pilot to a server they do not use.

#include <string>
#include <string_view>

namespace corvane::online {

// What the texts say where they name the service itself.
inline constexpr std::string_view service_name = "the Orbalan server";

// The relay address names the Orbalan web service (or nothing usable: then the service's texts
// stand as they are).
bool is_service_relay(std::string_view relay_url);

// The relay's host as written in its address, printable, at most 100 characters
// ("relay.example.org"); empty when the address does not parse.
std::string relay_host(std::string_view relay_url);

// "the Orbalan server" for the service's own address, else "the relay {host}": what a text says
// where it names the server the pilot flies through.
std::string relay_name(std::string_view relay_url);

}  // namespace corvane::online
