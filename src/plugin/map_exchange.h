#pragma once

// The flight loop's side of the local map server: what the web map hands over, and the live
// position published five times a second.

#include <string>
#include <vector>

#include "config/config.h"
#include "localmap/live_json.h"
#include "plugin/cadence.h"
#include "plugin/command.h"
#include "plugin/links.h"
#include "plugin/own_aircraft.h"

namespace corvane {

// What the web map handed over since the last frame, as commands to carry out: a valid pilot key
// other than the one in use, a change of the map_public choice.
std::vector<Command> take_map_requests(Links& links, const Config& config);

// The live position (or the replay mark) for the web map, when it is due.
void publish_live(Links& links, Cadence& cadence, const Config& config, const OwnAircraft& own,
                  const std::string& relay_id, bool in_replay, double now);

// The own aircraft's live position from the current dataref values; `on_map` when everyone's map
// shows it now.
localmap::LiveFix live_fix(const OwnRefs& refs, const std::string& relay_id, bool share, bool on_map);

}  // namespace corvane
