#include "plugin/callsign.h"

#include "plugin/plugin_state.h"

namespace corvane {

std::string callsign(const PluginState& state) {
    const Config& config = state.config;
    if (config.flight_override && !config.flight_number.empty()) return config.flight_number;
    if (!state.flight.fms_flight_number.empty()) return state.flight.fms_flight_number;
    if (!config.flight_number.empty()) return config.flight_number;
    if (state.links.online) {
        if (auto account = state.links.online->account_cs(); account && !account->empty()) return *account;
    }
    return "Pilot";
}

}  // namespace corvane
