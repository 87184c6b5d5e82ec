/*
 * Writes the pilots on the map as one JSON text. map_entries() copies what is needed while the
 * router is at hand; map_pilots() then sorts and formats the copy without it, and map_listing()
 * puts the outer object around the result and appends the lists of other nodes.
 */
#include "map/map_listing.h"

#include <algorithm>
#include <charconv>

namespace corvane::relay {
namespace {

std::string degrees(double value) {
    char buffer[32];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
    return std::string(buffer, r.ptr);
}

std::string landing_object(const meta::Landing& landing) {
    // The plug-in's own landing part without its leading `,"ldg":`.
    const std::string part = meta::landing_part(landing);
    return part.substr(part.find('{'));
}

std::string pilot_entry(const MapEntry& p) {
    // Needs metadata to be present; map_entries() passes over connections that have none.
    const meta::FlightMeta& m = *p.meta;
    std::string out = "{\"cs\":\"" + json_escape(m.cs, JsonControls::escape) + "\"";
    if (p.has_position) out += ",\"lat\":" + degrees(p.lat) + ",\"lon\":" + degrees(p.lon);
    out += json_pair("type", m.type) + json_pair("model", m.model) + json_pair("reg", m.reg) +
           json_pair("from", m.from) + json_pair("to", m.to) + json_pair("img", m.img);
    if (m.ldg) out += ",\"ldg\":" + landing_object(*m.ldg);
    if (m.train) out += ",\"train\":1";
    if (p.last_landing) out += ",\"last_ldg\":" + landing_object(*p.last_landing);
    return out + ",\"updates\":" + std::to_string(p.updates) + "}";
}

}  // namespace

void map_entries(const Router& router, std::vector<MapEntry>& out) {
    out.clear();
    router.for_each_connection([&](ConnId id, const RelayConnection& p) {
        if (p.on_map && p.meta) out.push_back({id, p.meta, p.has_position, p.lat, p.lon, p.last_landing, p.meta_texts});
    });
}

std::string map_pilots(std::vector<MapEntry> entries) {
    // Sorting makes the text independent of the order in which the router visits its connections.
    std::sort(entries.begin(), entries.end(), [](const MapEntry& a, const MapEntry& b) { return a.id < b.id; });
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ',';
        out += pilot_entry(entries[i]);
    }
    return out;
}

std::string map_listing(std::vector<MapEntry> entries, const std::vector<std::string>& others) {
    std::string out = "{\"pilots\":[" + map_pilots(std::move(entries));
    // The text ends in '[' only if we have no pilots of our own; otherwise it ends in an entry's
    // '}'. With none of ours and others "" and "{A}", the empty one is skipped and the list
    // becomes [{A}], with no stray comma.
    bool first = out.back() == '[';
    for (const std::string& pilots : others) {
        if (pilots.empty()) continue;
        if (!first) out += ',';
        out += pilots;
        first = false;
    }
    return out + "]}";
}

std::string map_listing(const Router& router) {
    std::vector<MapEntry> entries;
    map_entries(router, entries);
    return map_listing(std::move(entries));
}

}  // namespace corvane::relay
