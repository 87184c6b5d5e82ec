#pragma once

// The plug-in's one main record: built at start, borrowed by every entry point and callback on
// the simulator's main thread, dropped at stop. Each feature owns its record here; only the
// composition root (entry points, start and stop, the flight loop, the presentation step, the
// commands and the callbacks' entry functions) sees the whole, and hands each feature its part.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "config/config.h"
#include "keydlg/key_dialog.h"
#include "plugin/cadence.h"
#include "plugin/combat.h"
#include "plugin/flight_number.h"
#include "plugin/landing.h"
#include "plugin/links.h"
#include "plugin/menu.h"
#include "plugin/metadata.h"
#include "plugin/notices.h"
#include "plugin/overlay.h"
#include "plugin/own_aircraft.h"
#include "plugin/remote_pilot.h"
#include "plugin/self_update.h"
#include "plugin/slots.h"
#include "plugin/tcas_targets.h"

namespace corvane {

struct PluginState {
    // settings
    Config config;
    std::filesystem::path settings_path;
    std::string system_folder;

    // clock: now is the time since start_instant, in seconds
    std::chrono::steady_clock::time_point start_instant;

    // identity
    std::uint32_t own_id = 0;
    std::string relay_id;
    std::uint32_t xp_build = 0;

    // network services
    Links links;

    // own aircraft
    OwnAircraft own;

    // remote pilots
    Pilots pilots;

    // combat: weapons, effect objects, own and remote missiles, hits and damage
    Combat combat;

    // multiplayer aircraft, and the pilots supplied to the simulator's TCAS
    Slots slots;
    TcasTargets tcas;

    // pilot interface
    Notices notices;
    Overlay overlay;
    PluginMenu menu;
    FlightNumber flight;
    std::optional<KeyDialog> key_dialog;  // built on first use, then kept

    // web map
    LandingDetector landing;
    std::optional<LandingReport> landing_report;  // shown while now < until
    MetaState meta;

    SelfUpdate self_update;

    // frame flags
    bool in_replay = false;

    Cadence cadence;

    double now() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_instant).count();
    }
};

}  // namespace corvane
