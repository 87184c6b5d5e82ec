#pragma once

// The process-wide queue of log lines written by background threads. The flight loop
// takes the lines at the start of each frame and writes them to the simulator's log.

#include <string>
#include <vector>

namespace corvane {

// Appends one line (without the "XP Corvane: " prefix) to the pending lines.
void queue_log(std::string text);

// Takes every pending line, oldest first, leaving the queue empty.
std::vector<std::string> take_pending_log();

}  // namespace corvane
