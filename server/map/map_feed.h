#pragma once

// What the group's map page shows, as the events of its live feed: who is on the map (pilots who
// share, with their flight metadata and latest position), what changed since the last update,
// and the landings reported. Built from a snapshot of the router, once for every open page.
//
// Each update is one server-sent event, "id: SEQ\ndata: JSON\n\n", in two forms:
// - whole:  {"seq":N,"whole":1,"pilots":[PILOT,...],"landings":[LANDING,...]}
// - change: {"seq":N,"add":[PILOT,...],"meta":[PILOT without "p",...],"pos":[POS,...],"gone":[K,...],
//            "landings":[LANDING,...]}, each list left out when empty.
// PILOT: {"k":K,"cs":"..","type":"..","model":"..","reg":"..","from":"..","to":"..","img":"..",
//         "train":1,"ldg":{"vs":-152,"g":1.25,"b":0},"p":POS without K}
//        with the metadata pairs only when the pilot sent them and "ldg" its latest landing report.
// POS:   [K,lat,lon,hdg,alt,gs]: degrees with 5 decimals, heading in whole degrees true, altitude in
//        whole feet above sea level, ground speed in whole knots (null when the pilot's packets
//        carry none).
// LANDING: {"k":K,"cs":"..","apt":"..","vs":-152,"g":1.25,"b":0,"t":MS}: "apt" the flight's
//        destination when it named one, "t" when the relay saw the report (ms since 1970).
// K is the pilot's sender id (the number in its relay id "xpc%08x"), so a page on the pilot's
// own computer finds the own aircraft by the id its plug-in gives.
// A page that took update N-1 can take the change N; any other takes the whole N.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "proto/flight_meta.h"
#include "routing/routing.h"

namespace corvane::relay {

// One update, built once for every page.
struct MapUpdate {
    std::uint64_t seq = 0;
    std::shared_ptr<const std::string> change;  // the event for a page that took seq - 1
    std::shared_ptr<const std::string> whole;   // the event for any other page
};

// One pilot on the map as the router showed it at a snapshot.
struct MapSample {
    std::uint32_t sender_id = 0;
    ConnId conn = 0;
    double lat = 0;                 // deg
    double lon = 0;                 // deg
    double elev = 0;                // m above sea level
    float heading = 0;              // deg true
    std::optional<float> gs;        // m/s
    std::uint64_t meta_texts = 0;   // the connection's count, to tell new metadata
    std::optional<meta::FlightMeta> meta;        // only when it changed since the builder's last snapshot
    std::optional<meta::Landing> last_landing;   // the latest report seen on the connection
};

inline constexpr std::size_t map_landings_kept = 20;  // the last landings a page is given

class MapFeedBuilder {
public:
    // Copies what the map shows from the router: every pilot of this node who shares and has a
    // position. Metadata is copied only when it changed, so the caller's lock is held briefly.
    void sample(const Router& router, std::vector<MapSample>& out);
    // The next update from a sample taken by sample(); `wall_ms`: now, ms since 1970.
    MapUpdate build(std::vector<MapSample>& samples, std::uint64_t wall_ms);

private:
    // A pilot as the pages last heard of it.
    struct Shown {
        ConnId conn = 0;
        std::uint64_t meta_texts = 0;
        meta::FlightMeta meta;
        std::optional<meta::Landing> last_landing;
        std::string pos;      // its POS array as last sent, K included
        bool seen = false;    // in the sample being built
    };
    // A landing report as last counted, kept a while after its pilot left the map so that its
    // coming back (after a replay, say) with the report still in its metadata is no new landing.
    struct Reported {
        meta::Landing landing;
        std::uint64_t at_ms = 0;
    };

    std::string pilot_json(std::uint32_t k, const Shown& s, bool with_position) const;

    std::uint64_t seq_ = 0;
    std::unordered_map<std::uint32_t, Shown> shown_;      // by sender id
    std::unordered_map<std::uint32_t, Reported> reported_;  // by sender id
    std::deque<std::string> landings_;                    // LANDING texts, oldest first
};

}  // namespace corvane::relay
