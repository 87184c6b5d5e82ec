/*
 * Keeps one process-wide record of held ports, which any thread may change or ask under a single
 * mutex. Each hold adds an entry and each release takes one away.
 */
#include "base/held_ports.h"

#include <mutex>
#include <set>
#include <utility>

namespace corvane {
namespace {

struct HeldPorts {
    std::mutex mutex;
    // A multiset, so that holds add up: after two holds of {udp, 5000}, one release still leaves
    // it held.
    std::multiset<std::pair<Transport, std::uint16_t>> ports;
};

// Never destroyed: a thread that was let go may end after the statics.
HeldPorts& held_ports() {
    static auto* held = new HeldPorts;
    return *held;
}

}  // namespace

void hold_port(Transport transport, std::uint16_t port) {
    if (port == 0) return;
    std::lock_guard lock(held_ports().mutex);
    held_ports().ports.emplace(transport, port);
}

void release_port(Transport transport, std::uint16_t port) {
    std::lock_guard lock(held_ports().mutex);
    auto& ports = held_ports().ports;
    // Erasing by iterator removes a single entry; erasing by value would drop every hold of that
    // port.
    if (const auto it = ports.find({transport, port}); it != ports.end()) ports.erase(it);
}

bool port_held(Transport transport, std::uint16_t port) {
    if (port == 0) return false;
    std::lock_guard lock(held_ports().mutex);
    return held_ports().ports.count({transport, port}) > 0;
}

}  // namespace corvane
