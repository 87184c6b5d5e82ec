/*
 * Builds and reads the texts that the plug-in and the relay server agree on, and measures
 * distances on the globe. Writers and readers come in pairs that must keep matching: relay_id with
 * parse_relay_id, hello_text with hello_callsign, traffic_query with parse_traffic_query. The last
 * of these has parse_query split and decode the query into a map, then checks the parameters by
 * name. Malformed input comes back as an empty optional or a failed Result.
 */
#include "proto/relay_wire.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>

#include "base/text.h"
#include "proto/flight_meta.h"

namespace corvane {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

bool percent_decode(std::string_view in, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out.push_back(in[i]);
            continue;
        }
        // Both digits must be present: "%4" at the end fails, while "%41" gives 4 * 16 + 1 = 65,
        // the letter A. A plus sign is copied as it is, not turned into a space.
        if (i + 2 >= in.size()) return false;
        const int hi = hex_value(in[i + 1]);
        const int lo = hex_value(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return true;
}

void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | code >> 6));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | code >> 12));
        out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

constexpr std::string_view hello_prefix = R"({"t":"hello","cs":")";

}  // namespace

double great_circle_m(double lat1, double lon1, double lat2, double lon2) {
    constexpr double rad = std::numbers::pi / 180.0;
    const double s1 = std::sin((lat2 - lat1) * rad / 2);
    const double s2 = std::sin((lon2 - lon1) * rad / 2);
    const double h = s1 * s1 + std::cos(lat1 * rad) * std::cos(lat2 * rad) * s2 * s2;
    // For points on opposite sides of the globe rounding can push h just above 1, where asin would
    // give NaN. One degree of latitude comes out as about 111195 m.
    return 2 * earth_radius_m * std::asin(std::min(1.0, std::sqrt(h)));
}

std::string relay_id(std::uint32_t sender_id) {
    std::string out = "xpc00000000";
    // The highest four bits come first, the shift running from 28 down to 0: 0xabcd gives
    // "xpc0000abcd".
    for (std::size_t i = 0; i < 8; ++i) out[3 + i] = hex_digits[sender_id >> (28 - 4 * i) & 15];
    return out;
}

std::optional<std::uint32_t> parse_relay_id(std::string_view text) {
    // The whole form is checked beforehand because from_chars alone would accept upper-case digits
    // and stop without an error at a foreign character after the first digit.
    if (text.size() != 11 || text.substr(0, 3) != "xpc" || !std::all_of(text.begin() + 3, text.end(), is_lower_hex))
        return std::nullopt;
    std::uint32_t id = 0;
    std::from_chars(text.data() + 3, text.data() + text.size(), id, 16);
    if (id == 0) return std::nullopt;
    return id;
}

std::string hello_text(std::string_view callsign) {
    // Control characters escaped, not dropped, so that hello_callsign() gives back the very text.
    return std::string(hello_prefix) + json_escape(callsign, JsonControls::escape) + "\"}";
}

// Reads up to the first unescaped quote and does not look at what follows it. A text that ends
// before that quote, even in the middle of an escape, gives nothing.
std::optional<std::string> hello_callsign(std::string_view text) {
    if (!text.starts_with(hello_prefix)) return std::nullopt;
    std::string cs;
    for (std::size_t i = hello_prefix.size(); i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') return cs;
        if (c != '\\') {
            cs += c;
            continue;
        }
        if (++i == text.size()) break;
        switch (const char e = text[i]) {
        case 'n': cs += '\n'; break;
        case 'r': cs += '\r'; break;
        case 't': cs += '\t'; break;
        case 'b': cs += '\b'; break;
        case 'f': cs += '\f'; break;
        case 'u': {
            if (text.size() - i < 5) return std::nullopt;
            std::uint32_t code = 0;
            for (std::size_t k = 1; k <= 4; ++k) {
                const int v = hex_value(text[i + k]);
                if (v < 0) return std::nullopt;
                code = code << 4 | static_cast<std::uint32_t>(v);
            }
            // A lone half of a surrogate pair stands for nothing: U+FFFD.
            append_utf8(cs, code >= 0xD800 && code <= 0xDFFF ? 0xFFFD : code);
            // Moves from the u to the last digit; the loop's own step then goes past it.
            i += 4;
            break;
        }
        default: cs += e;  // \" \\ \/
        }
    }
    return std::nullopt;
}

Result<QueryParams> parse_query(std::string_view query) {
    QueryParams params;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        // Splitting comes before decoding, so an escaped %26 or %3D stays inside its value. Only
        // the first = separates: "a=b=c" gives a the value "b=c".
        const std::string_view part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (part.empty()) continue;
        const std::size_t eq = part.find('=');
        std::string name;
        std::string value;
        if (!percent_decode(part.substr(0, eq), name)) return fail("bad query");
        if (eq != std::string_view::npos && !percent_decode(part.substr(eq + 1), value)) return fail("bad query");
        params.emplace(std::move(name), std::move(value));
    }
    return params;
}

std::string traffic_query(std::string_view relay_id, bool sim, std::string_view key, std::size_t targets) {
    std::string query = "id=" + std::string(relay_id) + "&view=0&sim=" + (sim ? "1" : "0") + "&key=" + std::string(key);
    // The default of 19, or less, is left out; 100 is sent as 63.
    if (targets > relay_neighbours) {
        query += "&" + std::string(targets_param) + "=" + std::to_string(std::min(targets, relay_targets));
    }
    return query;
}

Result<TrafficQuery> parse_traffic_query(std::string_view query) {
    auto params = parse_query(query);
    if (!params.ok()) return fail(params.error());
    TrafficQuery out;
    const auto id = params->find("id");
    if (id == params->end()) return fail("no id");
    const auto sender = parse_relay_id(id->second);
    if (!sender) return fail("bad id");
    out.sender_id = *sender;
    const auto sim = params->find("sim");
    if (sim == params->end() || (sim->second != "0" && sim->second != "1")) return fail("bad sim");
    out.sim = sim->second == "1";
    if (const auto key = params->find("key"); key != params->end()) out.key = key->second;
    if (const auto targets = params->find(targets_param); targets != params->end()) {
        const std::string& text = targets->second;
        std::size_t n = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        // For a number too large for size_t, from_chars leaves n alone but moves `end` past the
        // digits. That case is therefore let through here and taken as 63, while "20x" fails
        // because `end` stops at the x. A 5 is raised to 19.
        if (text.empty() || end != text.data() + text.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
            return fail("bad targets");
        }
        out.targets = ec == std::errc::result_out_of_range ? relay_targets : std::clamp(n, relay_neighbours, relay_targets);
    }
    return out;
}

}  // namespace corvane
