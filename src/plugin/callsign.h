#pragma once

#include <string>

#include "config/config.h"
#include "online/online.h"
#include "plugin/flight_number.h"

namespace corvane {

// The callsign in use: the typed flight number when it overrides, else the aircraft's FMS flight
// number, else the typed flight number, else the callsign of the pilot's account as the relay
// reported it (`relay` may be null), else "Pilot".
std::string callsign(const Config& config, const FlightNumber& flight, const online::Online* relay);

}  // namespace corvane
