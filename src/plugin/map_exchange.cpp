/*
 * Turns what the web page gave the local map server into commands for the caller, and hands that
 * server a fresh live text at a fixed pace. Requests are not applied here: the settings come in as
 * const, and the returned commands carry the change. Both directions tolerate a server that is not
 * running.
 */
#include "plugin/map_exchange.h"

#include <chrono>
#include <string>

#include "keydlg/parse_key.h"
#include "localmap/local_map.h"
#include "plugin/relay_gate.h"
#include "xplm/host.h"

namespace corvane {
namespace {

constexpr double live_interval = 0.2;  // s between publishes of the live position

std::uint64_t wall_clock_ms() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // A system clock set before the epoch gives 0, since a negative count would turn into a huge
    // unsigned number.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

std::vector<Command> take_map_requests(Links& links, const Config& config) {
    std::vector<Command> commands;
    const auto request = links.local_map ? links.local_map->take_request() : std::nullopt;
    if (!request) return commands;
    if (request->key) {
        // A key that does not parse, or that equals the one in use, is dropped without a command.
        const auto key = parse_key(localmap::key_candidate(*request->key));
        if (key && *key != config.key) {
            log("pilot key from the Orbalan map");
            commands.emplace_back(AdoptKey{*key});
        }
    }
    if (request->share && *request->share != config.map_public)
        commands.emplace_back(ShareOnMap{*request->share});
    return commands;
}

localmap::LiveFix live_fix(const OwnRefs& refs, const std::string& relay_id, bool share, bool on_map) {
    localmap::LiveFix fix;
    fix.t = wall_clock_ms();
    fix.lat = get_double(refs.latitude);
    fix.lon = get_double(refs.longitude);
    fix.alt = get_double(refs.elevation);
    fix.hdg = get_float(refs.true_psi);
    fix.gs = get_float(refs.groundspeed);
    fix.ias = get_float(refs.indicated_airspeed);
    fix.vs = get_float(refs.vh_ind_fpm);
    fix.agl = get_float(refs.y_agl);
    fix.id = relay_id;
    fix.share = share;
    fix.on = on_map;
    return fix;
}

void publish_live(Links& links, Cadence& cadence, const Config& config, const OwnAircraft& own,
                  const std::string& relay_id, bool in_replay, double now) {
    // The next time is set even when no server runs, so a server started later may wait up to 0.2
    // s for its first text.
    if (now < cadence.next_live_publish) return;
    if (links.local_map) {
        // In a replay the mark goes out instead of the position. The last argument is true when
        // the pilot shares and the relay is up.
        links.local_map->publish(in_replay
                                     ? std::string(localmap::live_replay)
                                     : localmap::live_json(live_fix(own.own_refs, relay_id, config.map_public,
                                                                    config.map_public && relay_up(links))));
    }
    cadence.next_live_publish = now + live_interval;
}

}  // namespace corvane
