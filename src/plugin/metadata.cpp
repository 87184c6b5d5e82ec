/*
 * Gathers route, aircraft data and the livery picture's hash into a JSON text and decides when it
 * goes to the relay. update_metadata drives the work: it refreshes the slow parts on their own
 * timers, then lets meta_to_send choose between a new message, a withdrawal and silence. MetaState
 * carries the timers and the last message between frames. Because the fields are refreshed before
 * the sending rule runs, a message built in the same frame already contains them.
 */
#include "plugin/metadata.h"

#include <algorithm>

#include "base/file_name.h"
#include "plugin/fms.h"
#include "proto/flight_meta.h"
#include "xplm/host.h"

namespace corvane {
namespace {

constexpr int max_dest_icao = 8;
constexpr int max_livery_path = 1024;
constexpr std::size_t route_summary_entries = 6;

// The length and the plain ASCII test keep out blanks and other text that is no code; \"EDDF\"
// passes, \"----\" and \"\" do not.
bool is_airport_code(const std::string& text) {
    return text.size() == 4 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
           });
}

// "FMS functions 4.1, 3 entries: 1:EDDF 11:ANEKI 1:LSZH"
std::string fms_summary() {
    // The count covers the whole plan though at most six entries are listed, so 20 entries read as
    // \"20 entries\" followed by the first six.
    const std::vector<FmsEntry> entries = fms_entries();
    std::string list;
    for (std::size_t i = 0; i < std::min(entries.size(), route_summary_entries); ++i) {
        if (i > 0) list += ' ';
        list += std::to_string(entries[i].nav_type) + ":" + entries[i].nav_id;
    }
    return std::string("FMS functions ") + fms_api_name() + ", " + std::to_string(entries.size()) +
           " entries: " + list;
}

// The callsign the map shows: the typed flight number when it overrides, else the FMS's, else
// the typed one (possibly empty; the account's callsign is the service's to add).
std::string meta_callsign(const Config& config, const FlightNumber& flight) {
    if (config.flight_override && !config.flight_number.empty()) return config.flight_number;
    if (!flight.fms_flight_number.empty()) return flight.fms_flight_number;
    return config.flight_number;
}

std::string livery_hash(const LiveryState& livery) {
    // Empty both without a picture and while the job has no hash yet; a later rebuild of the
    // fields picks the hash up once it is there.
    if (!livery.livery_job) return {};
    return livery.livery_job->hash().value_or("");
}

void rebuild_meta_fields(MetaState& meta, const Config& config, const FlightNumber& flight) {
    const Route route = read_route(config);
    const std::string text = route.text();
    // Logging on change keeps the log from growing at every rebuild. The initial \"-\" differs
    // from anything Route::text returns, so the first route is logged even when it is \"? -> ?\".
    if (text != meta.last_route) {
        log("route for the map: " + text + " (" + fms_summary() + "; flight ID '" + flight.fms_flight_number +
            "')");
        meta.last_route = text;
    }
    meta.meta_fields =
        json_pair("type", get_text(find_dataref("sim/aircraft/view/acf_ICAO"), meta::max_type)) +
        json_pair("model", get_text(find_dataref("sim/aircraft/view/acf_descrip"), meta::max_model)) +
        json_pair("reg", get_text(find_dataref("sim/aircraft/view/acf_tailnum"), meta::max_reg)) +
        json_pair("from", route.from) + json_pair("to", route.to) +
        json_pair("img", livery_hash(meta.livery));
}

// Looks at the aircraft and livery and starts a picture upload when they changed.
void check_livery(MetaState& meta, const Config& config, const OwnAircraft& own,
                  const std::string& system_folder, double now) {
    LiveryState& livery = meta.livery;
    livery.next_livery_check = now + LiveryState::check_interval;
    std::string folder = get_text(find_dataref("sim/aircraft/view/acf_livery_path"), max_livery_path);
    // A relative livery folder is resolved against the simulator's folder. An empty one stays
    // empty rather than becoming the system folder itself.
    if (!folder.empty() && !path_from_utf8(folder).is_absolute())
        folder = utf8_name(path_from_utf8(system_folder) / path_from_utf8(folder));
    const std::string signature = own.acf_full_path + "|" + folder;
    if (signature == livery.livery_signature) return;
    // Noted before the search, so an aircraft without a picture, or a failed upload, is not tried
    // again until the aircraft or the livery changes.
    livery.livery_signature = signature;
    const auto picture = livery::find_livery_picture(path_from_utf8(own.acf_full_path), path_from_utf8(folder));
    if (livery.livery_job) livery.livery_job->cancel();  // its result is no longer looked at
    livery.livery_job = picture ? livery::start_livery_upload(config.relay, config.key, *picture) : nullptr;
    // Counts from the livery change and replaces the earlier plan: at 100 s, a rebuild due at 101
    // or at 105 s now comes at 103 s.
    meta.next_meta_fields = now + 3.0;
}

}  // namespace

std::string Route::text() const {
    return (from.empty() ? "?" : from) + " -> " + (to.empty() ? "?" : to) + (typed ? " (typed)" : "");
}

// The first and last airports of the plan are the ends, whatever waypoints lie between. With EDDF
// alone, `from` is EDDF and `to` stays open for the fallbacks: first the B738's destination, then
// the typed one.
Route read_route(const Config& config) {
    std::vector<std::string> airports;
    for (const FmsEntry& entry : fms_entries()) {
        if (entry.nav_type == nav_airport && !entry.nav_id.empty()) airports.push_back(entry.nav_id);
    }
    Route route;
    if (!airports.empty()) route.from = airports.front();
    if (airports.size() >= 2) route.to = airports.back();
    if (route.to.empty()) {
        const std::string dest = get_text(find_dataref("laminar/B738/fms/dest_icao"), max_dest_icao);
        // A destination equal to the departure is passed over here, which leaves room for the
        // typed one. Two plan entries with the same airport do give a round trip.
        if (is_airport_code(dest) && dest != route.from) route.to = dest;
    }
    if (route.to.empty() && !config.destination.empty()) {
        route.to = config.destination;
        route.typed = true;
    }
    return route;
}

void forget_sent_metadata(MetaState& meta) {
    meta.meta_sent = false;
    // An empty last message makes the next built one count as changed, so it goes out without
    // waiting for the 30 s repeat. The once-a-second timer is left as it is.
    meta.last_meta.clear();
}

void withdraw_metadata(MetaState& meta, online::Online* relay) {
    if (relay && meta.meta_sent) relay->send_text(std::string(meta::off_text));
    forget_sent_metadata(meta);
}

std::optional<meta::Landing> landing_to_show(const std::optional<LandingReport>& report, double now) {
    // `until` is exclusive: at exactly that time the landing is gone.
    if (report && now < report->until) return report->landing;
    return std::nullopt;
}

std::optional<std::string> meta_to_send(MetaState& meta, bool connected, bool map_public, double now,
                                        const std::function<std::string()>& build) {
    // The connection is tested first: without it no \"off\" can be delivered, and forgetting here
    // makes the full message go again after a reconnect.
    if (!connected) {
        forget_sent_metadata(meta);
        return std::nullopt;
    }
    if (!map_public) {
        // Read before the forgetting clears it; otherwise the withdrawal would not be sent.
        const bool was_sent = meta.meta_sent;
        forget_sent_metadata(meta);
        if (was_sent) return std::string(meta::off_text);
        return std::nullopt;
    }
    if (now < meta.next_meta_send) return std::nullopt;
    std::string message = build();
    meta.meta_sent = true;
    meta.next_meta_send = now + MetaState::send_interval;
    // Sent at 10 s, a message sets the repeat to 40 s. The same text built at 11 s or 39 s is held
    // back, the one built at 40 s goes, and a changed one goes at the next comparison.
    if (message == meta.last_meta && now < meta.meta_resend_at) return std::nullopt;
    meta.last_meta = message;
    meta.meta_resend_at = now + MetaState::resend_after;
    return message;
}

void update_metadata(MetaState& meta, online::Online* relay, const Config& config, const OwnAircraft& own,
                     const FlightNumber& flight, const std::optional<LandingReport>& landing_report,
                     const std::string& system_folder, double now) {
    if (!relay) return;
    const bool connected = relay->connected();
    const bool map_public = config.map_public;
    if (connected && map_public) {
        if (now >= meta.next_meta_fields) {
            rebuild_meta_fields(meta, config, flight);
            meta.next_meta_fields = now + MetaState::fields_interval;
        }
        // The upload is started with the pilot key, so without one the livery is not looked at.
        if (!config.key.empty() && now >= meta.livery.next_livery_check) {
            check_livery(meta, config, own, system_folder, now);
        }
    }
    // The builder runs when a comparison is due, not at every frame. Callsign, landing and
    // training mark are read at that moment, so their changes do not wait for the 5 s rebuild of
    // the stored fields.
    const auto text = meta_to_send(meta, connected, map_public, now, [&] {
        return meta::meta_text(meta_callsign(config, flight), meta.meta_fields,
                               landing_to_show(landing_report, now), flight.training_flight);
    });
    if (text) relay->send_text(*text);
}

}  // namespace corvane
