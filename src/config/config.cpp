/*
 * Turns the text of the settings file into a Config and writes settings back into that text.
 * Loading reads the file, splits it into lines, cuts each one into a name and a value and hands
 * both to a dispatcher, whose setters change the Config and return a message when a line was not
 * taken as it stands. These messages become the caller's notes, so a bad line never stops the rest
 * from being read. Saving works on the old text with the same line splitter as parsing, so both
 * agree on which line sets a name. The functions share no mutable state; each works on the Config
 * or text it is given.
 */
#include "config/config.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "base/file_name.h"
#include "base/text.h"
#include "config/key_store.h"
#include "config/text_file.h"

namespace corvane {
namespace {

// Kept as text because peer_addrs appends it to a host name. It is the same number as the default
// of Config::port, so a peer listening on the default port needs no port in its line.
constexpr std::string_view default_peer_port = "49505";
// The message for "key" in apply spells this limit out as a literal, so the two have to change
// together.
constexpr std::size_t key_max = 24;
// Also spelled out in the "flight_number" message in apply.
constexpr std::size_t flight_number_max = 10;
constexpr std::size_t max_path_length = 4096;  // bytes of a file path setting

// Plain comparisons, so the locale plays no part and a byte of a multi-byte character, negative
// where char is signed, is simply not a digit.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char to_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The value is a view into the line it came from and must not outlive that text. The name owns its
// characters because lower-casing makes a new string.
struct Setting {
    std::string name;  // lower case
    std::string_view value;
};

// "name = value", with everything from the first '#' on being a comment.
std::optional<Setting> split_setting(std::string_view line) {
    // The comment goes first, so a commented-out "# port = 1" holds no '=' any more and sets
    // nothing.
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = trim(line);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return Setting{ascii_lower(trim(line.substr(0, eq))), trim(line.substr(eq + 1))};
}

// A switch: 1/on/yes/true is on, anything else off; a value that is neither an on word nor an
// off word (0/off/no/false, or nothing) is worth a note.
bool parse_bool(std::string_view value, bool& clear) {
    // Both results are needed by set_bool: "maybe" returns false with clear false, while "off"
    // returns false with clear true.
    const std::string v = ascii_lower(value);
    clear = v.empty() || v == "0" || v == "off" || v == "no" || v == "false" || v == "1" || v == "on" ||
            v == "yes" || v == "true";
    return v == "1" || v == "on" || v == "yes" || v == "true";
}

// An optional '+' and decimal digits, at most 65535.
std::optional<std::uint16_t> parse_u16(std::string_view value) {
    // std::from_chars takes no leading '+', so it is removed here. Only one is: "++5" fails the
    // digit test below.
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    // std::all_of is true for an empty range, so the empty value needs its own test. The digit
    // test also refuses signs and spaces.
    if (value.empty() || !std::all_of(value.begin(), value.end(), is_digit)) return std::nullopt;
    // Wider than the result, so that "70000" is read in full and then refused by the range test. A
    // number too large even for 32 bits is reported through ec.
    std::uint32_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size() || n > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(n);
}

// A plain decimal number: optional sign, digits with an optional point (at least one digit),
// optional exponent. Hexadecimal, "inf" and "nan" are not numbers here.
bool is_decimal_number(std::string_view s) {
    std::size_t i = 0;
    // Moves the shared position i past a run of digits and returns how many there were, so the
    // caller can tell an empty run from a real one.
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < s.size() && is_digit(s[i])) ++i;
        return i - start;
    };
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // Digits on both sides of the point are counted together: "5." and ".5" each have one and
    // pass, a lone "." has none and fails.
    std::size_t mantissa = digits();
    if (i < s.size() && s[i] == '.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
        if (digits() == 0) return false;
    }
    // Something left over means the text was not a number: "1.5x" stops at position 3 of 4.
    return i == s.size();
}

// A finite 32-bit number, or none (also when the value is too large for one).
std::optional<float> parse_float(std::string_view value) {
    // The form is checked before the conversion, so what counts as a number in the settings is
    // decided here and not by what parse_double accepts.
    if (!is_decimal_number(value)) return std::nullopt;
    const std::optional<double> number = parse_double(value);
    // From here on a float rounds to infinity: the largest float plus half its last step.
    constexpr double float_overflow = 0x1.ffffffp127;
    // Tested while still a double: 1e39 is finite there but has no finite float. std::abs covers
    // both signs with one bound.
    if (!number || std::abs(*number) >= float_overflow) return std::nullopt;
    return static_cast<float>(*number);
}

// The shortest text that reads back as the number, whatever the process locale.
std::string number_text(float value) {
    char text[32];
    // Without a precision argument std::to_chars picks the fewest digits that give the same float
    // back, so 0.15f is shown as "0.15". It writes no terminating zero, hence the string built
    // from the range up to end.
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    return ec == std::errc() ? std::string(text, end) : "?";
}

// Unwanted characters are skipped, not treated as the end, and the limit counts the characters
// kept: "ab c_1" gives "abc1". The case of letters is kept.
std::string filter_key(std::string_view value) {
    std::string key;
    for (const char c : value) {
        if (key.size() == key_max) break;
        if (is_alnum(c) || c == '-') key += c;
    }
    return key;
}

// Each name is a word that parse_mode reads back as the same mode, so the text in a note can be
// typed into the file.
const char* mode_name(Mode m) { return m == Mode::Auto ? "auto" : m == Mode::Notify ? "notify" : "off"; }

// What became of a line that was not taken as it stands; nothing when it was.
using Outcome = std::optional<std::string>;

// A refused value leaves the field alone, which may hold an earlier line's number instead of the
// default: "port = 8000" followed by "port = 70000" stays at 8000 and the note says so.
Outcome set_u16(std::uint16_t& field, std::string_view value) {
    if (const auto n = parse_u16(value)) {
        field = *n;
        return std::nullopt;
    }
    return "not a port number (0 to 65535); " + std::to_string(field) + " kept";
}

// A number outside the range is moved to the nearer limit, while text that is no number changes
// nothing. With the limits 2 and 60, "100" stores 60 and returns "out of 2 to 60; 60 used".
Outcome set_clamped(float& field, std::string_view value, float lo, float hi) {
    const auto f = parse_float(value);
    if (!f) return "not a number; " + number_text(field) + " kept";
    field = std::clamp(*f, lo, hi) + 0.0f;  // + 0 turns -0 into 0
    // Comparing with the number as read shows whether clamping changed it. An input of -0 gives no
    // note, since 0 and -0 compare equal.
    if (field != *f) return "out of " + number_text(lo) + " to " + number_text(hi) + "; " + number_text(field) + " used";
    return std::nullopt;
}

// Unlike the number setters this one does not keep the old value when the word is unclear: "online
// = maybe" switches online off and leaves a note. An empty value switches off without one.
Outcome set_bool(bool& field, std::string_view value) {
    bool clear = true;
    field = parse_bool(value, clear);
    if (clear) return std::nullopt;
    return "not 1 or 0; taken as 0";
}

// Peer lines add up instead of replacing each other. An empty value adds nothing and is no
// mistake, and a refused line leaves the earlier peers in place.
Outcome add_peer(Config& c, std::string_view value) {
    if (value.empty()) return std::nullopt;
    if (value.size() > Config::max_peer_length) {
        return "longer than " + std::to_string(Config::max_peer_length) + " characters; ignored";
    }
    if (c.peers.size() >= Config::max_peers) return "more than " + std::to_string(Config::max_peers) + " peers; ignored";
    c.peers.emplace_back(value);
    return std::nullopt;
}

// The last relay line decides alone: a usable one clears the problem left by an earlier line, and
// an unusable one discards an earlier address. The scheme is compared in lower case as written,
// and an empty value counts as unusable.
Outcome set_relay(Config& c, std::string_view value) {
    if (value.starts_with("ws://") || value.starts_with("wss://")) {
        c.relay = value;
        c.relay_problem.reset();
        return std::nullopt;
    }
    c.relay.clear();
    // Cut to 100 bytes before the clean-up, so that a character split by the cut is turned into
    // U+FFFD as well.
    c.relay_problem = "relay = " + printable_text(value.substr(0, 100));
    return "not a ws:// or wss:// address; no relay is used until the line is mended";
}

// The caller passes the value both filtered and as typed, and a difference between them makes the
// note. Changed case counts: "afl123" is stored as "AFL123" and the note says what was used.
Outcome set_text(std::string& field, std::string filtered, std::string_view value, const char* rule) {
    // Compared before the move below, which leaves `filtered` without a dependable value.
    const bool same = filtered == value;
    field = std::move(filtered);
    if (same) return std::nullopt;
    return std::string(rule) + "; \"" + field + "\" used";
}

// A "map_origins" value: web origins separated by white space or commas, each "http://" or
// "https://" and a host with an optional port, lower-cased as browsers send them, one trailing "/"
// forgiven. Anything else (a path, "*", a control character) is left out.
Outcome set_origins(Config& c, std::string_view value) {
    // A later "map_origins" line replaces the whole list of an earlier one, unlike "peer" lines.
    c.map_origins.clear();
    std::size_t refused = 0, over = 0;
    std::size_t pos = 0;
    while (pos < value.size()) {
        // After the last entry no separator is found, and std::min turns npos into the end of the
        // value. The position then moves past the end and the loop stops.
        const std::size_t end = std::min(value.find_first_of(" \t,", pos), value.size());
        std::string origin = ascii_lower(value.substr(pos, end - pos));
        pos = end + 1;
        // Two separators in a row, as in "a, b", leave an empty piece between them that is not an
        // entry.
        if (origin.empty()) continue;
        if (origin.ends_with('/')) origin.pop_back();
        // The length of the scheme, which is where the host begins; 0 means neither scheme was
        // found.
        const std::size_t scheme = origin.starts_with("https://") ? 8 : origin.starts_with("http://") ? 7 : 0;
        // The casts matter where char is signed: a byte from 0x80 up would be negative there. Such
        // bytes are refused, so a host has to be written in ASCII.
        const bool visible = std::all_of(origin.begin(), origin.end(), [](char ch) {
            return static_cast<unsigned char>(ch) > 0x20 && static_cast<unsigned char>(ch) < 0x7f;
        });
        if (scheme == 0 || origin.size() == scheme || origin.size() > Config::max_origin_length || !visible ||
            origin.find('/', scheme) != std::string::npos) {
            ++refused;
        } else if (c.map_origins.size() == Config::max_map_origins) {
            // Only well-formed origins get this far, so the two counts never include the same
            // entry.
            ++over;
        } else {
            c.map_origins.push_back(std::move(origin));
        }
    }
    if (refused == 0 && over == 0) return std::nullopt;
    std::string out;
    if (refused > 0) {
        out = std::to_string(refused) + (refused == 1 ? " entry is" : " entries are") +
              " not an origin (http:// or https://, a host, an optional :port)";
    }
    if (over > 0) {
        if (!out.empty()) out += "; ";
        out += "more than " + std::to_string(Config::max_map_origins) + " origins";
    }
    return out + "; left out";
}

// Names are compared exactly, which works because split_setting has already lower-cased them. A
// new setting needs a branch here, and a line in template_lines if pilots are to find it.
Outcome apply(Config& c, const std::string& name, std::string_view value) {
    if (name == "ask_flight") return set_bool(c.ask_flight, value);
    if (name == "key") {
        c.key = filter_key(value);
        if (c.key == value) return std::nullopt;
        // The message does not quote the key, because notes are meant to be shown; set_text, which
        // does quote the value, is therefore not used.
        return "a pilot key has letters, digits and \"-\" only, at most 24: the rest was dropped";
    }
    if (name == "online") return set_bool(c.online, value);
    if (name == "map_public") return set_bool(c.map_public, value);
    if (name == "port") return set_u16(c.port, value);
    if (name == "peer") return add_peer(c, value);
    // The limits here and for "delay" are also stated in the template's comment.
    if (name == "rate") return set_clamped(c.rate, value, 2.0f, 60.0f);
    if (name == "delay") return set_clamped(c.delay, value, 0.0f, 2.0f);
    if (name == "fallback_model") {
        c.fallback_model = value;
        return std::nullopt;
    }
    if (name == "show_list") return set_bool(c.show_list, value);
    if (name == "damage") return set_bool(c.damage, value);
    if (name == "weapons_log") return set_bool(c.weapons_log, value);
    if (name == "update") {
        if (const auto m = parse_mode(value)) {
            c.update = *m;
            return std::nullopt;
        }
        return std::string("not auto, notify or off; ") + mode_name(c.update) + " kept";
    }
    if (name == "relay") return set_relay(c, value);
    if (name == "relay_ca") {
        // The path is stored as given and may be relative. Only load knows the settings file's
        // folder, so it completes the path there.
        if (value.size() > max_path_length) return "longer than " + std::to_string(max_path_length) + " bytes; ignored";
        c.relay_ca = path_from_utf8(value);
        return std::nullopt;
    }
    if (name == "map_port") return set_u16(c.map_port, value);
    if (name == "map_origins") return set_origins(c, value);
    if (name == "flight_number") {
        return set_text(c.flight_number, flight_number(value), value, "letters and digits, at most 10");
    }
    if (name == "flight_override") return set_bool(c.flight_override, value);
    if (name == "destination") {
        return set_text(c.destination, airport(value), value, "an airport code of 3 or 4 letters or digits");
    }
    return "no such setting; ignored";
}

// "settings line 12, "port = 70000": not a port number (0 to 65535); 49505 kept". The text
// comes from the file, so only its printable part is shown, and never a pilot key.
std::string note(std::size_t number, std::string_view line, const std::string& name, const std::string& outcome) {
    // Bytes, cut before printable_text so that a character split by the cut is replaced too.
    // Longer lines end in "..." inside the quotes.
    constexpr std::size_t shown = 100;
    const std::string text = name == "key" ? "key = ..." : printable_text(line.substr(0, shown));
    return "settings line " + std::to_string(number) + ", \"" + text + (line.size() > shown ? "...\"" : "\"") + ": " +
           outcome;
}

// The search goes on in the input behind each placeholder and never looks at inserted text, so it
// ends whatever the site name contains.
std::string with_site(std::string_view text) {
    constexpr std::string_view placeholder = "{site}";
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t at = text.find(placeholder, pos);
        if (at == std::string_view::npos) break;
        out.append(text.substr(pos, at - pos));
        out.append(site);
        pos = at + placeholder.size();
    }
    // The rest after the last placeholder, or the whole text when there was none.
    out.append(text.substr(pos));
    return out;
}

// One entry per line of the file written when none exists.
// Sized by its lines, so no empty entry can pad it out.
constexpr auto template_lines = std::to_array<std::string_view>({
    "# XP Corvane settings. Edit, save, then Plugins > XP Corvane > Reload settings.",
    "",
    "# Your callsign is the flight number: from the aircraft's FMS, or the one typed in the window asked when a flight is",
    "# loaded (Plugins > XP Corvane > Flight number...), or else the callsign in your Orbalan account",
    "# ({site} -> Settings -> Account). The window fills these in:",
    "# flight_number = AFL123",
    "# flight_override = 0      (1 = the typed number even when the FMS has one)",
    "# destination = LCLK       (the map's destination when the FMS has none)",
    "# Ask for the flight number every time a flight is loaded",
    "ask_flight = 1",
    "",
    "# Your pilot key: {site} -> Settings -> Account (sign in with Google). Flying with everyone and being on",
    "# everyone's map need it - one aircraft per account. With the map's live position (\xF0\x9F\x93\xA1) on, the site fills it in.",
    "# Flying through your group's own relay (relay below): the key your group's admin gave you.",
    "key =",
    "",
    "# Fly together with everyone online through the Orbalan server (or your group's relay) - no IP addresses needed.",
    "# Other pilots' aircraft appear in your sim (the nearest 19 within 100 nm), yours in theirs.",
    "online = 1",
    "",
    "# Show your aircraft on the Orbalan map ({site}) to everyone.",
    "# 0 = only on your own map (the map's live position reads it from this PC).",
    "map_public = 1",
    "",
    "# UDP port this plugin listens on (both of you can keep the default)",
    "port = 49505",
    "",
    "# Optional direct connection (LAN, Tailscale) besides the server: the other PC's IP or name, optionally :port.",
    "# One side is enough - the other side answers automatically. Repeat the line for more pilots.",
    "# peer = 100.64.0.2",
    "",
    "# Packets per second (2-60) and smoothing delay in seconds (0-2; higher = smoother on a bad connection)",
    "rate = 20",
    "delay = 0.15",
    "",
    "# Model for aircraft you don't have installed (relative to the X-Plane folder).",
    "# Empty = the Laminar F-4 Phantom, or the Cessna 172 if that is missing.",
    "# fallback_model = Aircraft/Laminar Research/McDonnell Douglas F-4/F-4.acf",
    "",
    "# Show the list of connected pilots in the top-left corner",
    "show_list = 1",
    "",
    "# Missile hits and mid-air collisions damage your aircraft (0 = you can't be hurt)",
    "damage = 1",
    "",
    "# Write our weapons in flight to Log.txt (for debugging missile sync)",
    "weapons_log = 0",
    "",
    "# New versions from the relay you fly through ({site}, or your group's relay when it publishes them):",
    "# auto = downloaded and installed in the background, used from the next X-Plane start;",
    "# notify = only told (Plugins > XP Corvane > Check for updates installs it); off",
    "update = auto",
    "",
    "# The server you fly through: the Orbalan server, or your group's own relay (the address its admin gave you,",
    "# ending in /api/traffic). A group relay whose certificate comes from the group's own authority also needs that",
    "# authority's PEM file (in this folder, or a full path), trusted besides the public ones for that relay only.",
    "# relay = wss://{site}/api/traffic",
    "# relay_ca = our-group-ca.pem",
    "",
    "# The local port for the map's live position (0 = off)",
    "# map_port = 49080",
    "",
    "# Other web pages that may read your live position from the map port, besides the Orbalan map: their origins",
    "# (http:// or https://, host, optional :port), separated by spaces. Only the Orbalan map may hand over your key.",
    "# map_origins = https://map.example.org http://192.168.1.20:8080",
});

}  // namespace

std::optional<Mode> parse_mode(std::string_view text) {
    const std::string v = ascii_lower(text);
    if (v == "auto" || v == "on" || v == "yes" || v == "1") return Mode::Auto;
    if (v == "check" || v == "notify") return Mode::Notify;
    if (v == "off" || v == "no" || v == "0") return Mode::Off;
    return std::nullopt;
}

// The limit counts kept characters, so "AFL 123" gives "AFL123", and a longer text is cut instead
// of refused.
std::string flight_number(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (out.size() == flight_number_max) break;
        if (is_alnum(c)) out += to_upper(c);
    }
    return out;
}

// The length is judged only after the whole text was filtered, and a code that is too long is
// dropped instead of cut: "LCLK/22" becomes "LCLK22", which has six characters, and gives an empty
// result. A shortened code could name a different airport.
std::string airport(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (is_alnum(c)) out += to_upper(c);
    }
    if (out.size() < 3 || out.size() > 4) out.clear();
    return out;
}

Config Config::defaults() { return Config{}; }

Config Config::parse(std::string_view text, std::vector<std::string>* notes) {
    Config c = defaults();
    std::size_t number = 0;
    for (const std::string_view line : files::split_lines(files::strip_bom(text))) {
        // Blank and comment lines count as well, so the number in a note matches the one in a text
        // editor.
        ++number;
        // Separates lines with nothing to say, which are passed over silently, from lines with
        // text but no '=', which get a note.
        const std::string_view content = trim(line.substr(0, line.find('#')));
        if (content.empty()) continue;
        const auto setting = split_setting(line);
        const Outcome outcome = setting ? apply(c, setting->name, setting->value)
                                        : Outcome("not \"name = value\"; ignored");
        // The setting was applied above whether or not the caller wants notes. The note shows the
        // line with its comment, trimmed only at the ends.
        if (outcome && notes) notes->push_back(note(number, trim(line), setting ? setting->name : "", *outcome));
    }
    return c;
}

// Three cases: a read error returns early with the network off, an existing file is parsed, and a
// missing one (success without a value) leaves the defaults and gets the template.
Config Config::load(const std::filesystem::path& path, std::vector<std::string>* notes) {
    Config c = defaults();
    const auto text = files::read_text(path);
    if (!text.ok()) {
        // Whatever the pilot chose in it, it may have said offline: nothing goes out until it can be read.
        c.unreadable = text.error();
        c.online = c.map_public = false;
        c.map_port = 0;
        c.update = Mode::Off;
        c.relay.clear();
        return c;
    }
    if (text.value()) {
        c = parse(*text.value(), notes);
        // Taken from the settings file's folder, so the result does not depend on the working
        // directory of the process. An empty path also counts as relative, and joining it would
        // turn "no file" into the name of a folder.
        if (c.relay_ca.is_relative() && !c.relay_ca.empty()) c.relay_ca = path.parent_path() / c.relay_ca;
    } else {
        // First run: leave the commented template for the pilot to edit. Losing a race with
        // another writer, or a folder we cannot write to, only means no template.
        (void)files::create_new(path, settings_template(files::native_line_end()));
    }
    // Runs after parsing, so a key in the file wins over the one from the profile. It also runs on
    // a first run, but not for an unreadable file, which has returned above.
    if (c.key.empty()) {
        if (auto key = profile_key()) c.key = std::move(*key);
    }
    return c;
}

std::string set_key_line(std::string_view text, std::string_view name, std::string_view value) {
    const std::string_view body = files::strip_bom(text);
    const std::string wanted = ascii_lower(name);
    // The bytes that strip_bom took off the front are the difference between the two sizes;
    // without them this copies nothing.
    std::string out(text.substr(0, text.size() - body.size()));  // keep a byte order mark
    // A file written with CRLF line ends (the Windows template, Notepad) keeps them.
    const std::size_t first_end = body.find('\n');
    // The first line end decides for the whole file. The test for a position above 0 keeps the
    // index valid when the text begins with a line feed.
    const std::string_view line_end =
        first_end != std::string_view::npos && first_end > 0 && body[first_end - 1] == '\r' ? "\r\n" : "\n";
    bool replaced = false;
    for (const std::string_view line : files::split_lines(body)) {
        const auto setting = replaced ? std::nullopt : split_setting(line);
        // A commented-out line does not match, since split_setting drops comments: with only "#
        // flight_number = AFL123" in the file, the new setting is added at the end. A matching
        // line is rewritten whole, including a comment behind its value.
        if (setting && setting->name == wanted) {
            out.append(name).append(" = ").append(value);
            replaced = true;
        } else {
            out.append(line);
        }
        // A last line without a line end gets one here, so a setting appended after the loop
        // starts on a line of its own.
        out += line_end;
    }
    if (!replaced) out.append(name).append(" = ").append(value).append(line_end);
    return out;
}

// The checks come before the file is touched, and the new text is built completely before the
// replacement, so a failure on the way leaves the file as it was.
Status Config::save_key(const std::filesystem::path& path, std::string_view name, std::string_view value) {
    // A line break would smuggle further settings into the file.
    const auto has_break = [](std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; };
    if (has_break(name) || has_break(value)) return fail("line break in setting");
    // split_setting would cut such a name short: "a=b" would come back as the name "a".
    if (trim(name).empty() || name.find_first_of("=#") != std::string_view::npos) return fail("invalid setting name");
    // A missing file counts as empty; one we cannot read is not overwritten, or the pilot's
    // other settings would be lost.
    auto old = files::read_text(path);
    if (!old.ok()) return fail(old.error());
    const std::string text = set_key_line(old.value().value_or(std::string()), name, value);
    // Whether the file holds a key is found by parsing the new text, not from `name`: saving
    // "flight_number" into a file that already has a key counts as well.
    return files::replace(path, text, !parse(text).key.empty());
}

std::vector<std::string> Config::peer_addrs() const {
    std::vector<std::string> out;
    out.reserve(peers.size());
    for (const std::string& peer : peers) {
        // The last colon, so that the colons inside a bracketed IPv6 address do no harm: for
        // "[::1]" the part behind it is "1]", no port, and the result is "[::1]:49505".
        // "host:8000" passes unchanged.
        const auto colon = peer.rfind(':');
        if (colon != std::string::npos && parse_u16(std::string_view(peer).substr(colon + 1))) {
            out.push_back(peer);
        } else {
            out.push_back(peer + ":" + std::string(default_peer_port));
        }
    }
    return out;
}

// The lines of the template that are not commented out repeat the defaults of Config's fields.
// Whoever changes a default has to change its line too, or a first run would use one value and the
// next run another.
std::string settings_template(std::string_view line_end) {
    std::string out;
    for (const std::string_view line : template_lines) {
        out.append(with_site(line));
        out += line_end;
    }
    return out;
}

}  // namespace corvane
