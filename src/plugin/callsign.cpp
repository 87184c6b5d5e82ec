/*
 * Tries the sources from strongest to weakest, passing over empty ones; the typed number appears
 * twice because without its override it ranks below the FMS.
 */
#include "plugin/callsign.h"

namespace corvane {

std::string callsign(const Config& config, const FlightNumber& flight, const online::Online* relay) {
    if (config.flight_override && !config.flight_number.empty()) return config.flight_number;
    if (!flight.fms_flight_number.empty()) return flight.fms_flight_number;
    if (!config.flight_number.empty()) return config.flight_number;
    if (relay) {
        if (auto account = relay->account_cs(); account && !account->empty()) return *account;
    }
    return "Pilot";
}

}  // namespace corvane
