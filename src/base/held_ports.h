#pragma once

#include <cstdint>

namespace corvane {

// Ports that a thread of this process still holds after it was told to stop. Stopping a service
// waits only a few milliseconds for its thread and then lets it end alone, and the port stays
// bound until that thread has run. Restarting the service asks here first, so that it can try
// again a moment later instead of calling its own port busy. Port 0 (any free port) is never
// recorded: such a bind cannot meet our own.
enum class Transport { udp, tcp };

void hold_port(Transport transport, std::uint16_t port);
void release_port(Transport transport, std::uint16_t port);
bool port_held(Transport transport, std::uint16_t port);

}  // namespace corvane
