#pragma once

// Who may be a TCAS target. X-Plane 12.4.1 and later raise traffic and resolution advisories for
// the targets we supply, so a target can make the simulator command a climb or a descent: only a
// proven pilot (reached through the relay, a configured peer, or an address that echoed our
// challenge) that still sends is one. The drawn plane may hold a while longer; the target does not.

#include "plugin/remote_pilot.h"

namespace corvane {

inline constexpr double tcas_state_age_limit = 2.0;  // s since the newest State arrived

inline bool tcas_eligible(const RemotePilot& pilot, double now) {
    return pilot.proven && pilot.state_heard && now - *pilot.state_heard <= tcas_state_age_limit;
}

}  // namespace corvane
