#pragma once

// The plug-in's one main record: built at start, borrowed by every entry point and callback on
// the simulator's main thread, dropped at stop.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "localmap/local_map.h"
#include "net/udp_peers.h"
#include "plugin/remote_pilot.h"
#include "net/net.h"
#include "keydlg/key_dialog.h"
#include "online/online.h"
#include "plugin/flight_number.h"
#include "plugin/menu.h"
#include "plugin/combat.h"
#include "plugin/landing.h"
#include "plugin/metadata.h"
#include "plugin/overlay.h"
#include "plugin/own_aircraft.h"
#include "plugin/slots.h"
#include "update/update.h"
#include "xplm/host_types.h"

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
    std::uint32_t last_seq = 0;  // sequence number of the last State sent

    // services
    bool connected = true;
    std::unique_ptr<Net> net;
    std::optional<std::string> udp_port_problem;
    UdpPeers link;
    std::unique_ptr<online::Online> online;
    std::unique_ptr<localmap::LocalMap> local_map;
    std::optional<std::string> map_port_problem;

    // own aircraft
    OwnRefs own_refs{};
    std::string acf_full_path;
    std::string acf_path;
    float half_span = 8.0f;
    xp::ProbeRef terrain_probe = nullptr;

    // remote pilots
    Pilots pilots;

    // combat: weapons, effect objects, own and remote missiles, hits and damage
    Combat combat;

    // multiplayer aircraft
    Slots slots;

    // pilot interface
    Overlay overlay;
    PluginMenu menu;
    FlightNumber flight;
    std::optional<KeyDialog> key_dialog;  // built on first use, then kept

    // web map
    LandingDetector landing;
    std::optional<LandingReport> landing_report;  // shown while now < until
    MetaState meta;
    LiveryState livery;

    // self-update
    std::shared_ptr<update::ResultSlot> update_job;  // the running check, until its result is taken
    bool manual_update_check = false;                // the running check was asked for from the menu
    bool update_installed = false;                   // a newer plug-in waits for the next start

    // frame flags
    bool in_replay = false;

    // timers, seconds on the plug-in clock
    double next_state_send = 0.0;
    double next_udp_hello = 0.0;
    double next_relay_state = 0.0;
    double next_relay_hello = 0.0;
    double next_resolve = 0.0;
    double next_overlay_refresh = 0.0;
    double next_update_check = 20.0;
    double next_live_publish = 0.0;

    double now() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_instant).count();
    }
};

}  // namespace corvane
