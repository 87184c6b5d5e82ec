#pragma once

// The flight metadata for the web map: aircraft, route, livery picture, training mark and the
// latest landing, sent through the relay as a small JSON text while the pilot is on everyone's
// map, and withdrawn when that ends.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "livery/livery.h"
#include "online/online.h"
#include "plugin/flight_number.h"
#include "plugin/landing.h"
#include "plugin/own_aircraft.h"

namespace corvane {

// The livery picture of the current aircraft and livery.
struct LiveryState {
    static constexpr double check_interval = 10.0;  // s

    LiveryState() = default;
    LiveryState(const LiveryState&) = delete;
    LiveryState& operator=(const LiveryState&) = delete;
    // A worker still running for the dropped state ends within its request bounds.
    ~LiveryState() {
        if (livery_job) livery_job->cancel();
    }

    std::shared_ptr<livery::LiveryJob> livery_job;  // none without a picture
    std::string livery_signature;                   // "{aircraft file}|{livery folder}" last handled
    double next_livery_check = 0;
};

// Seconds on the plug-in clock.
struct MetaState {
    static constexpr double fields_interval = 5.0;  // s between rebuilds of the identity and route
    static constexpr double send_interval = 1.0;    // s between comparisons of the message
    static constexpr double resend_after = 30.0;    // s after which an unchanged message goes again

    std::string meta_fields;       // the identity and route pairs
    std::string last_route = "-";  // the route text last logged
    std::string last_meta;         // the message last handed to the relay connection
    bool meta_sent = false;        // handed over and not withdrawn since
    double next_meta_fields = 0;
    double next_meta_send = 0;
    double meta_resend_at = 0;
    LiveryState livery;
};

// The route as the map shows it, e.g. "EDDF -> LSZH (typed)".
struct Route {
    std::string from, to;
    bool typed = false;  // `to` is the destination the pilot typed
    std::string text() const;
};

// The flight-loop step: builds, compares and sends the metadata through the relay connection
// (`relay`, maybe null), or withdraws it; looks at the livery every 10 s.
void update_metadata(MetaState& meta, online::Online* relay, const Config& config, const OwnAircraft& own,
                     const FlightNumber& flight, const std::optional<LandingReport>& landing_report,
                     const std::string& system_folder, double now);

// The sending rule: the text to hand to the relay connection this frame, if any. `build` makes
// the message when one is due: it is compared once a second and sent when it changed, and at
// least every 30 s; "off" goes once when the pilot leaves the map; a connection that is not up
// forgets what was sent.
std::optional<std::string> meta_to_send(MetaState& meta, bool connected, bool map_public, double now,
                                        const std::function<std::string()>& build);

// The landing to show on the map at `now`, if any.
std::optional<meta::Landing> landing_to_show(const std::optional<LandingReport>& report, double now);

// Forgets what was sent, without a message: a new relay connection gets everything at once.
void forget_sent_metadata(MetaState& meta);

// Withdraws the pilot from the map when metadata was sent over the current connection.
void withdraw_metadata(MetaState& meta, online::Online* relay);

// Reads the route from the FMS, the B738's destination and the destination typed in the settings.
Route read_route(const Config& config);

}  // namespace corvane
