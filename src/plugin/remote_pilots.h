#pragma once

// Merging the packets of both roads into the remote pilot table, forgetting pilots that left or
// went quiet, announcing ourselves with a Hello, and saying goodbye with a Bye.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "plugin/cadence.h"
#include "plugin/links.h"
#include "plugin/remote_pilot.h"
#include "proto/packet.h"

namespace corvane {

struct Combat;
struct Slots;

// The frame's plug-in time beside the steady clock's reading at that moment: turns the stamps of
// the receive threads into plug-in time.
struct FrameClock {
    double now = 0;  // s, plug-in clock
    std::chrono::steady_clock::time_point instant;

    // The plug-in time of a stamp; never after now.
    double at(std::chrono::steady_clock::time_point stamp) const {
        return now - std::max(0.0, std::chrono::duration<double>(instant - stamp).count());
    }
};

// What a frame's packets brought besides the table's changes.
struct Incoming {
    std::vector<Hit> hits_on_us;
    bool newcomer = false;  // a pilot we did not know, or an address just proven: it should hear our Hello soon
};

// Takes every packet received since the last frame into the table: from the UDP link always, from
// the relay when flying with everyone (`relay_online`). A State's track learns the sender's clock
// from when the packet arrived, not from the frame. A pilot that leaves takes its plane and
// missiles with it.
Incoming process_incoming(Pilots& pilots, Slots& slots, Combat& combat, Links& links, bool relay_online,
                          std::uint32_t own_id, const FrameClock& clock);

// Takes the pilot out of the table, with its plane and its missiles.
void remove_pilot(Pilots& pilots, Slots& slots, Combat& combat, std::uint32_t id);

// A log line that pilot `id` caused (0: the pilots together), within the bounded allowance.
void pilot_log(PilotLines& lines, std::uint32_t id, const std::string& text, double now);

// Removes, with a log line, every pilot silent for more than 20 s.
void expire_pilots(Pilots& pilots, Slots& slots, Combat& combat, double now);

// Sends our Hello on each road when it is due: to the UDP peers, and to the relay when it is up
// and we fly with everyone. `hello` makes the packet.
void announce(Cadence& cadence, Links& links, bool relay_online, double now,
              const std::function<Hello()>& hello);

// Makes the next Hello due at once on both roads.
void request_hello(Cadence& cadence, double now);

// Tells the others that we leave: a Bye to the UDP peers and, when flying with everyone, to the
// relay. What is closed sends nothing.
void say_goodbye(Links& links, bool relay_online, std::uint32_t own_id);

// A packet for one pilot by the road it reaches us by: repeated on the direct link, once through
// the relay.
void send_to_pilot(Links& links, const RemotePilot& pilot, std::vector<std::uint8_t> bytes, double now);

}  // namespace corvane
