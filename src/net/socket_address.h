#pragma once

#include <string>

#include "base/socket_io.h"

namespace corvane {

// An IPv4 or IPv6 socket address. Two addresses are equal only when every part is equal
// (address, port, and for IPv6 flow information and scope id).
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    static SocketAddress from(const sockaddr* address, socklen_t length);
    static SocketAddress ipv4(const char* dotted, unsigned short port);

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    int family() const { return storage.ss_family; }
    // "192.0.2.7:49505", or "[2001:db8::1]:49505" for IPv6.
    std::string to_string() const;
};

bool operator==(const SocketAddress& a, const SocketAddress& b);

// The host that sends from `address`, as an address with port 0: the IPv4 address, or the /64
// network of an IPv6 address (what one host or one home is usually given).
SocketAddress host_of(const SocketAddress& address);

// A strict order that agrees with ==, for maps keyed by address.
struct AddressLess {
    bool operator()(const SocketAddress& a, const SocketAddress& b) const;
};

}  // namespace corvane
