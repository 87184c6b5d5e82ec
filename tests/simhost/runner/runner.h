#pragma once

// One simulated session: prepares the simulator folder, loads the plug-in, drives it in real time
// along a scripted path with scheduled events, and writes what it observes as JSON lines.

#include <ostream>

#include "options.h"

namespace simhost {

// Exit codes of a session.
inline constexpr int exit_ok = 0;
inline constexpr int exit_start_failed = 1;  // the plug-in could not be loaded or did not start
inline constexpr int exit_usage = 2;
inline constexpr int exit_started_unexpectedly = 3;  // --expect-start-failure, but it started
inline constexpr int exit_misuse = 4;                // --strict and the plug-in misused the host

int run_session(const Options& options, std::ostream& out);

}  // namespace simhost
