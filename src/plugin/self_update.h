#pragma once

// Update checks from the flight loop and the menu, and what the pilot is told of their results.

#include <memory>

#include "config/config.h"
#include "plugin/notices.h"
#include "update/update.h"

namespace corvane {

struct SelfUpdate {
    std::shared_ptr<update::ResultSlot> update_job;  // the running check, until its result is taken
    bool manual_update_check = false;                // the running check was asked for from the menu
    bool update_installed = false;                   // a newer plug-in waits for the next start
    double next_check = 20.0;  // s on the plug-in clock; the first check waits for the simulator to settle
};

// Flight-loop step: reports a finished check, then starts the periodic one when it is due.
void update_step(SelfUpdate& self_update, const Config& config, Notices& notices, double now);

// The menu command: a check that installs, whatever the update mode.
void check_for_updates(SelfUpdate& self_update, const Config& config, Notices& notices, double now);

}  // namespace corvane
