/*
 * Keeps an IPv4 or IPv6 address in one sockaddr_storage and makes, prints, compares and orders
 * such addresses. Both comparisons branch on the family and read the single fields, so padding
 * such as sin_zero cannot make equal addresses differ; a family other than these two is compared
 * by length and raw bytes. Equality and AddressLess must look at the same fields, or a search in a
 * sorted list would miss an address that is there.
 */
#include "net/socket_address.h"

#include <cstring>

#include "base/address_text.h"

namespace corvane {

SocketAddress SocketAddress::from(const sockaddr* address, socklen_t length) {
    SocketAddress out;
    // Cut to the size of the storage, so that the copy cannot run past it. `out` starts zeroed, so
    // the bytes behind a shorter address stay zero.
    out.length = std::min<socklen_t>(length, sizeof out.storage);
    std::memcpy(&out.storage, address, out.length);
    return out;
}

SocketAddress SocketAddress::ipv4(const char* dotted, unsigned short port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, dotted, &in.sin_addr);
    return from(reinterpret_cast<const sockaddr*>(&in), sizeof in);
}

std::string SocketAddress::to_string() const { return address_text(storage); }

bool operator==(const SocketAddress& a, const SocketAddress& b) {
    if (a.family() != b.family()) return false;
    if (a.family() == AF_INET) {
        const auto* x = reinterpret_cast<const sockaddr_in*>(&a.storage);
        const auto* y = reinterpret_cast<const sockaddr_in*>(&b.storage);
        return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    if (a.family() == AF_INET6) {
        const auto* x = reinterpret_cast<const sockaddr_in6*>(&a.storage);
        const auto* y = reinterpret_cast<const sockaddr_in6*>(&b.storage);
        return x->sin6_port == y->sin6_port && x->sin6_flowinfo == y->sin6_flowinfo &&
               x->sin6_scope_id == y->sin6_scope_id &&
               std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
    }
    return a.length == b.length && std::memcmp(&a.storage, &b.storage, a.length) == 0;
}

SocketAddress host_of(const SocketAddress& address) {
    if (address.family() == AF_INET) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr = reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_addr;
        return SocketAddress::from(reinterpret_cast<const sockaddr*>(&in), sizeof in);
    }
    if (address.family() == AF_INET6) {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        // 8 of the 16 bytes are the /64 prefix; the rest, the port and the scope id stay zero.
        // 2001:db8::1 and 2001:db8::2 both become 2001:db8::.
        std::memcpy(&in6.sin6_addr, &reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_addr, 8);
        return SocketAddress::from(reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
    }
    return address;
}

bool AddressLess::operator()(const SocketAddress& a, const SocketAddress& b) const {
    if (a.family() != b.family()) return a.family() < b.family();
    if (a.family() == AF_INET) {
        const auto* x = reinterpret_cast<const sockaddr_in*>(&a.storage);
        const auto* y = reinterpret_cast<const sockaddr_in*>(&b.storage);
        // Ports and addresses are compared as stored, in network byte order. The order is strict
        // but not numeric on a little-endian machine: port 256 reads as 1 there and comes before
        // port 1, which reads as 256.
        if (x->sin_port != y->sin_port) return x->sin_port < y->sin_port;
        return x->sin_addr.s_addr < y->sin_addr.s_addr;
    }
    if (a.family() == AF_INET6) {
        const auto* x = reinterpret_cast<const sockaddr_in6*>(&a.storage);
        const auto* y = reinterpret_cast<const sockaddr_in6*>(&b.storage);
        if (x->sin6_port != y->sin6_port) return x->sin6_port < y->sin6_port;
        if (x->sin6_flowinfo != y->sin6_flowinfo) return x->sin6_flowinfo < y->sin6_flowinfo;
        if (x->sin6_scope_id != y->sin6_scope_id) return x->sin6_scope_id < y->sin6_scope_id;
        return std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) < 0;
    }
    if (a.length != b.length) return a.length < b.length;
    return std::memcmp(&a.storage, &b.storage, a.length) < 0;
}

}  // namespace corvane
