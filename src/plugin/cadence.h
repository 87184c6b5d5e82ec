#pragma once

// When the flight loop's timed work is next due, and what sets the pace of the relay's share.

namespace corvane {

// Seconds on the plug-in clock.
struct Cadence {
    double next_state_send = 0.0;
    double next_udp_hello = 0.0;
    double next_relay_state = 0.0;
    double next_relay_hello = 0.0;
    double next_resolve = 0.0;
    double next_live_publish = 0.0;
    // A pilot reached only through the relay is within 40 nm: the relay then gets our States
    // and Hellos more often. As the last multiplayer aircraft step found it.
    bool traffic_near = false;
};

}  // namespace corvane
