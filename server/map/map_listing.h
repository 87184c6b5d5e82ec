#pragma once

// The pilots on the map, as a small JSON text: what each connection last published with its
// flight metadata, with its latest position. Taken from the router in two steps, so that only a
// copy of what the listing needs is made under the router's lock and the text is written
// without it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "routing/routing.h"

namespace corvane::relay {

// What the listing shows of one connection; the metadata is shared with the router, not copied.
struct MapEntry {
    ConnId id;
    std::shared_ptr<const meta::FlightMeta> meta;
    bool has_position;
    double lat, lon;  // deg
    std::optional<meta::Landing> last_landing;
    std::uint64_t updates;  // metadata texts received
};

// Every connection whose latest text is metadata (not withdrawn), in no particular order.
void map_entries(const Router& router, std::vector<MapEntry>& out);

// {"pilots":[{"cs":"DLH4","lat":47.4,"lon":8.5,"type":"B738",...,"img":"<hash>","ldg":{...},
// "train":1,"last_ldg":{...},"updates":3},...]}: the entries ordered by connection. "lat"/"lon"
// only once a State has come; "ldg" while the pilot still sends it; "last_ldg" the latest landing
// report seen on the connection; "updates" how many metadata texts came on it.
// `others`: other relay nodes' pilots, each as map_pilots() wrote them, listed after ours.
std::string map_listing(std::vector<MapEntry> entries, const std::vector<std::string>& others = {});
// The entries' objects of "pilots", ordered by connection and separated by commas.
std::string map_pilots(std::vector<MapEntry> entries);
// Both steps at once.
std::string map_listing(const Router& router);

}  // namespace corvane::relay
