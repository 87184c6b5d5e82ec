/*
 * Turns a router snapshot into the two texts of one feed event: the change against what pages last
 * heard, and the whole state. sample() fills a vector from the router and reads shown_ to decide
 * whose metadata to copy; build() compares that vector with shown_, brings it up to date and
 * writes both texts. The two must run in turn, because sample() leaves out metadata that the
 * previous build() stored. Neither takes a lock, so one thread at a time may use a builder.
 */
#include "map/map_feed.h"

#include <charconv>
#include <cmath>
#include <iterator>

namespace corvane::relay {
namespace {

constexpr double feet_per_m = 3.280839895;
constexpr double knots_per_ms = 3600.0 / 1852.0;
// A report in a pilot's metadata stays there a minute; the same values again after that are
// another landing.
constexpr std::uint64_t same_landing_ms = 65'000;
// How long a report is remembered after its pilot left the map.
constexpr std::uint64_t remember_report_ms = 120'000;

// to_chars ignores the locale, so the decimal separator is the point JSON needs: 8.5 with 5
// decimals gives 8.50000. The value must be finite and fit 40 characters.
void append_fixed(std::string& out, double value, int decimals) {
    char buffer[40];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    out.append(buffer, r.ptr);
}

// lround takes halves away from zero, 2.5 to 3 and -2.5 to -3. The callers bound the value first,
// as lround has no defined result outside the range of long.
void append_whole(std::string& out, double value) {
    char buffer[24];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, static_cast<long long>(std::lround(value)));
    out.append(buffer, r.ptr);
}

// lat,lon,hdg,alt,gs of a POS array.
std::string position_fields(const MapSample& s) {
    std::string out;
    append_fixed(out, s.lat, 5);
    out += ',';
    append_fixed(out, s.lon, 5);
    out += ',';
    // fmod keeps the sign of its input, hence the second turn: -10 becomes 350, and 370 becomes
    // 10.
    const double heading = std::isfinite(s.heading) ? std::fmod(std::fmod(s.heading, 360.0) + 360.0, 360.0) : 0.0;
    // From 359.5 up, rounding would give 360, which is written as 0.
    append_whole(out, heading >= 359.5 ? 0.0 : heading);
    out += ',';
    // An unusable altitude becomes 0 rather than being left out, because the array's fields are
    // known by their place. 1000 m is written as 3281.
    append_whole(out, std::isfinite(s.elev) && std::abs(s.elev) < 1e6 ? s.elev * feet_per_m : 0.0);
    out += ',';
    if (s.gs && std::isfinite(*s.gs) && std::abs(*s.gs) < 1e5) {
        append_whole(out, *s.gs * knots_per_ms);
    } else {
        out += "null";
    }
    return out;
}

std::string landing_object(const meta::Landing& landing) {
    // The plug-in's own landing part without its leading `,"ldg":`.
    const std::string part = meta::landing_part(landing);
    return part.substr(part.find('{'));
}

// A list member's separator: none before the first.
void comma(std::string& out, bool& first) {
    if (!first) out += ',';
    first = false;
}

}  // namespace

void MapFeedBuilder::sample(const Router& router, std::vector<MapSample>& out) {
    out.clear();
    router.for_each_connection([&](ConnId id, const RelayConnection& p) {
        // A pilot skipped here is missing from the sample, so build() lists it as gone if it was
        // shown.
        if (p.foreign || !p.on_map || !p.meta || !p.has_position || !std::isfinite(p.lat) || !std::isfinite(p.lon)) {
            return;
        }
        MapSample& s = out.emplace_back();
        s.sender_id = p.sender_id;
        s.conn = id;
        s.lat = p.lat;
        s.lon = p.lon;
        s.elev = p.elev;
        s.heading = p.heading;
        s.gs = p.gs;
        s.meta_texts = p.meta_texts;
        s.last_landing = p.last_landing;
        // The text count belongs to one connection, so it proves nothing across a reconnect: 3
        // texts on the old connection and 3 on the new may differ. Comparing the connection id as
        // well catches that.
        const auto known = shown_.find(p.sender_id);
        if (known == shown_.end() || known->second.conn != id || known->second.meta_texts != p.meta_texts) {
            s.meta = *p.meta;
        }
    });
}

std::string MapFeedBuilder::pilot_json(std::uint32_t k, const Shown& s, bool with_position) const {
    const meta::FlightMeta& m = s.meta;
    std::string out = "{\"k\":" + std::to_string(k) + ",\"cs\":\"" + json_escape(m.cs, JsonControls::escape) + "\"";
    out += json_pair("type", m.type) + json_pair("model", m.model) + json_pair("reg", m.reg) +
           json_pair("from", m.from) + json_pair("to", m.to) + json_pair("img", m.img);
    if (m.train) out += ",\"train\":1";
    if (s.last_landing) out += ",\"ldg\":" + landing_object(*s.last_landing);
    // Cuts "[7," off a stored "[7,47.40000,...]" and keeps its closing bracket, so s.pos must be
    // set before this is called.
    if (with_position) out += ",\"p\":[" + s.pos.substr(s.pos.find(',') + 1);
    return out + "}";
}

MapUpdate MapFeedBuilder::build(std::vector<MapSample>& samples, std::uint64_t wall_ms) {
    std::string add, changed_meta, pos, gone, landed;
    bool first_add = true, first_meta = true, first_pos = true, first_gone = true, first_landed = true;
    for (auto& [k, s] : shown_) s.seen = false;
    for (MapSample& sample : samples) {
        const std::uint32_t k = sample.sender_id;
        auto [it, fresh] = shown_.try_emplace(k);
        Shown& s = it->second;
        if (!fresh && s.seen) continue;  // one connection per sender id; a second is a fault upstream
        s.seen = true;
        // Both comparisons need the values of the last round, so they come before the assignments
        // below overwrite them.
        const bool new_meta = sample.meta.has_value() || s.conn != sample.conn || s.meta_texts != sample.meta_texts;
        const bool new_landing = s.last_landing != sample.last_landing;
        if (sample.meta) s.meta = std::move(*sample.meta);
        s.conn = sample.conn;
        s.meta_texts = sample.meta_texts;
        s.last_landing = sample.last_landing;
        std::string p = "[" + std::to_string(k) + "," + position_fields(sample) + "]";
        if (fresh) {
            s.pos = std::move(p);
            comma(add, first_add);
            add += pilot_json(k, s, true);
        } else {
            if (new_meta || new_landing) {
                comma(changed_meta, first_meta);
                changed_meta += pilot_json(k, s, false);
            }
            // Compares the written texts, not the raw numbers, so a movement lost in rounding
            // sends nothing.
            if (p != s.pos) {
                s.pos = std::move(p);
                comma(pos, first_pos);
                pos += s.pos;
            }
        }
        // A report in the metadata that was not counted yet is a landing.
        if (const auto& ldg = s.meta.ldg) {
            const auto r = reported_.find(k);
            // at_ms is when the report was counted and is not renewed when it is seen again. The
            // same values 60 s later are ignored; after 65.001 s they count as another landing.
            if (r == reported_.end() || r->second.landing != *ldg || wall_ms - r->second.at_ms > same_landing_ms) {
                reported_[k] = {*ldg, wall_ms};
                std::string text = "{\"k\":" + std::to_string(k) + ",\"cs\":\"" +
                                   json_escape(s.meta.cs, JsonControls::escape) + "\",\"apt\":\"" +
                                   json_escape(s.meta.to) + "\"," + landing_object(*ldg).substr(1);
                // The report's own closing brace goes, so that "t" can join the same object.
                text.pop_back();
                text += ",\"t\":" + std::to_string(wall_ms) + "}";
                comma(landed, first_landed);
                landed += text;
                // Moves the text away, so it has to follow the append to `landed`.
                landings_.push_back(std::move(text));
                if (landings_.size() > map_landings_kept) landings_.pop_front();
            }
        }
    }
    for (auto it = shown_.begin(); it != shown_.end();) {
        if (it->second.seen) {
            ++it;
            continue;
        }
        comma(gone, first_gone);
        gone += std::to_string(it->first);
        it = shown_.erase(it);
    }
    for (auto it = reported_.begin(); it != reported_.end();) {
        // The age runs from the counting of the report, not from the pilot's departure. While the
        // pilot is shown, its entry stays however old it is.
        const bool forgotten = !shown_.contains(it->first) && wall_ms - it->second.at_ms > remember_report_ms;
        it = forgotten ? reported_.erase(it) : std::next(it);
    }

    // Counts up even when nothing changed; the change is then just {"seq":N}. The first update is
    // 1, which leaves 0 to mean none yet.
    const std::uint64_t seq = ++seq_;
    const std::string head = "id: " + std::to_string(seq) + "\ndata: {\"seq\":" + std::to_string(seq);
    std::string change = head;
    auto list = [&](std::string& out, const char* name, const std::string& members) {
        if (!members.empty()) out += std::string(",\"") + name + "\":[" + members + "]";
    };
    list(change, "add", add);
    list(change, "meta", changed_meta);
    list(change, "pos", pos);
    list(change, "gone", gone);
    list(change, "landings", landed);
    change += "}\n\n";

    std::string whole = head + ",\"whole\":1,\"pilots\":[";
    bool first = true;
    // Read after the departed pilots were erased, so it is the same state a page reaches by
    // applying the change. The map gives the pilots in no set order.
    for (const auto& [k, s] : shown_) {
        comma(whole, first);
        whole += pilot_json(k, s, true);
    }
    whole += "],\"landings\":[";
    first = true;
    for (const std::string& l : landings_) {
        comma(whole, first);
        whole += l;
    }
    whole += "]}\n\n";
    return {seq, std::make_shared<const std::string>(std::move(change)), std::make_shared<const std::string>(std::move(whole))};
}

}  // namespace corvane::relay
