/*
 * Turns a query string into decoded parameters and these into a checked TrafficQuery, and builds
 * the JSON text that greets a client. parse_traffic_query() works on the map from parse_query(),
 * so its checks see the text after %XX decoding, and the first failure ends the parse with a short
 * reason. hello_text() passes the callsign through json_escape() before it goes between quotes.
 */
#include "requests.h"

#include <algorithm>
#include <charconv>

#include "core_helpers.h"

namespace corvane::relay {

Result<std::map<std::string, std::string, std::less<>>> parse_query(std::string_view query) {
    auto decode = [](std::string_view in, std::string& out) {
        out.clear();
        for (std::size_t i = 0; i < in.size(); ++i) {
            if (in[i] != '%') {
                out.push_back(in[i]);
                continue;
            }
            // An escape needs two characters after the percent sign: "%4" fails since 0 + 2 >= 2,
            // while "%41" gives 4 * 16 + 1 = 65, an 'A'. A '+' is not an escape here and stays a
            // plus.
            if (i + 2 >= in.size()) return false;
            const int hi = hex_value(in[i + 1]);
            const int lo = hex_value(in[i + 2]);
            if (hi < 0 || lo < 0) return false;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        }
        return true;
    };
    std::map<std::string, std::string, std::less<>> params;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view part = query.substr(0, amp);
        // The part is cut off before the loop can continue, so empty parts, as in "a=1&&b=2", are
        // skipped and the loop still ends.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (part.empty()) continue;
        // Only the first '=' splits: "a=b=c" has the value "b=c", and a bare "a" gets an empty
        // value. Splitting comes before decoding, so "%3D" and "%26" can stand inside a value.
        const std::size_t eq = part.find('=');
        std::string name;
        std::string value;
        if (!decode(part.substr(0, eq), name)) return fail("bad query");
        if (eq != std::string_view::npos && !decode(part.substr(eq + 1), value)) return fail("bad query");
        params.emplace(std::move(name), std::move(value));
    }
    return params;
}

Result<TrafficQuery> parse_traffic_query(std::string_view query) {
    auto params = parse_query(query);
    if (!params.ok()) return fail(params.error());
    TrafficQuery out;
    const auto id = params->find("id");
    if (id == params->end()) return fail("no id");
    const std::string_view rid = id->second;
    // These checks leave exactly eight hex digits, which fit 32 bits, so the result of
    // from_chars() below needs no test: "xpc0000001f" gives 31.
    if (rid.size() != 11 || rid.substr(0, 3) != "xpc" ||
        !std::all_of(rid.begin() + 3, rid.end(), is_lower_hex)) {
        return fail("bad id");
    }
    std::from_chars(rid.data() + 3, rid.data() + rid.size(), out.sender_id, 16);
    if (out.sender_id == 0) return fail("bad id");
    const auto sim = params->find("sim");
    if (sim == params->end() || (sim->second != "0" && sim->second != "1")) return fail("bad sim");
    out.sim = sim->second == "1";
    // A missing key is no error here; out.key stays empty, and the caller decides what that means.
    if (const auto key = params->find("key"); key != params->end()) out.key = key->second;
    return out;
}

std::string json_escape(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    for (char c : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass for control
        // characters; as unsigned they are copied unchanged.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (u < 0x20) {
                out += "\\u00";
                out.push_back(hex[u >> 4]);
                out.push_back(hex[u & 15]);
            } else {
                out.push_back(c);
            }
        }
    }
    return out;
}

std::string hello_text(std::string_view callsign) {
    return R"({"t":"hello","cs":")" + json_escape(callsign) + "\"}";
}

}  // namespace corvane::relay
