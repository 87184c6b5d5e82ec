#pragma once

// The flight metadata the plug-in sends through the relay for the web map, and the JSON rules of
// every text built for the map: one definition for the plug-in that writes these texts and the
// relay server that reads them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// What json_escape does with control characters.
enum class JsonControls {
    drop,    // U+0000-U+001F and U+007F-U+009F left out: the texts built for the map
    escape,  // U+0000-U+001F escaped (\n, \u0001, ...), the rest copied: a text whose reader must
             // get back the very text, such as the relay's hello
};

// A JSON string value's inside: `"` and `\` escaped with a backslash, control characters as
// `controls` says, everything else copied as it is.
std::string json_escape(std::string_view text, JsonControls controls = JsonControls::drop);

// `,"key":"value"` with the value escaped, or empty for an empty value.
std::string json_pair(std::string_view key, std::string_view value);

namespace meta {

// Withdraws the pilot from the map.
inline constexpr std::string_view off_text = R"({"t":"off"})";
// Every metadata text begins with this, the escaped callsign following.
inline constexpr std::string_view meta_prefix = R"({"t":"meta","cs":")";

// Largest values the plug-in sends, in bytes (the simulator's own field sizes).
inline constexpr std::size_t max_type = 40;
inline constexpr std::size_t max_model = 260;
inline constexpr std::size_t max_reg = 40;

// One finished landing as the map shows it.
struct Landing {
    float vs = 0;               // ft/min at touchdown, negative downwards
    float g = 0;                // highest normal load factor
    std::uint8_t bounces = 0;  // touchdowns after the first that followed a climb

    bool operator==(const Landing&) const = default;
};

// `,"ldg":{"vs":-152,"g":1.25,"b":0}`: vs rounded to a whole number, g with two decimals.
std::string landing_part(const Landing& landing);

// {"t":"meta","cs":"..."} with the identity and route pairs (`fields`, already built with
// json_pair), the landing part while one is to be shown, and the training mark.
std::string meta_text(std::string_view callsign, std::string_view fields, const std::optional<Landing>& landing,
                      bool training);

// What a metadata text says, as the relay reads it. Texts are decoded, values bounded.
struct FlightMeta {
    std::string cs;
    std::string type, model, reg, from, to;
    std::string img;  // a livery hash (32 lower-case hex digits) or empty
    std::optional<Landing> ldg;
    bool train = false;

    bool operator==(const FlightMeta&) const = default;
};

// Reads a {"t":"meta",...} text: a JSON object whose members are strings, numbers or the
// "ldg" object. Unknown members are skipped; a text that is not such an object, or whose "t" is
// not "meta", gives nothing. Strings longer than the sender may send are cut, control characters
// (escaped or not) are left out of them; an "img" that is not a livery hash is left out.
std::optional<FlightMeta> parse_meta(std::string_view text);

}  // namespace meta
}  // namespace corvane
