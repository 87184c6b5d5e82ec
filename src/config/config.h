#pragma once

// The settings file "xp-corvane.ini": its record, parser, template and in-place key writer.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/build_config.h"
#include "base/result.h"

namespace corvane {

// Self-update mode.
enum class Mode { Auto, Notify, Off };

// Case-insensitive: auto/on/yes/1, check/notify, off/no/0; anything else is none.
std::optional<Mode> parse_mode(std::string_view text);

// The ASCII letters and digits of the text, at most 10, letters in upper case.
std::string flight_number(std::string_view text);

// The ASCII letters and digits of the text in upper case when there are 3 or 4 of them, else empty.
std::string airport(std::string_view text);

struct Config {
    // A few direct peers is the use; lines past this many are ignored.
    static constexpr std::size_t max_peers = 64;
    // A host name (253) or a bracketed IPv6 address, with ":port"; longer entries are ignored.
    static constexpr std::size_t max_peer_length = 261;

    bool ask_flight = true;
    std::string key;
    bool online = true;
    bool map_public = true;
    std::uint16_t port = 49505;
    std::vector<std::string> peers;
    float rate = 20.0f;
    float delay = 0.15f;
    std::string fallback_model;
    bool show_list = true;
    bool damage = true;
    bool weapons_log = false;
    Mode update = Mode::Auto;
    // Empty when a relay line names no ws:// or wss:// address: then no relay is used at all, so
    // that a mistyped line never sends the pilot's key to a server the pilot did not choose.
    std::string relay = std::string("wss://") + site + "/api/traffic";
    // A PEM file of certificate authorities trusted, besides the built-in ones, for the relay's
    // host only (a group's own relay); empty: none. Config::load makes a relative path one in the
    // settings file's folder.
    std::filesystem::path relay_ca;
    std::uint16_t map_port = 49080;
    // Web pages besides the Orbalan map that may read the live position from the local map
    // server: origins such as "https://map.example.org", lower case; "map_origins" lists them.
    std::vector<std::string> map_origins;
    static constexpr std::size_t max_map_origins = 16;
    static constexpr std::size_t max_origin_length = 270;  // "https://", a 253-byte name, ":65535"
    std::string flight_number;
    bool flight_override = false;
    std::string destination;

    // What stops the network, for the log and the status line.
    std::optional<std::string> unreadable;     // the file exists but could not be read: why
    std::optional<std::string> relay_problem;  // the relay line that names no usable address

    bool operator==(const Config&) const = default;

    // The values used when the file says nothing.
    static Config defaults();

    // Reads the settings file. A missing file gets the template written to it and gives the
    // defaults. A file that exists but cannot be read as UTF-8 text is left alone and gives
    // `unreadable`, with every network service off (nothing online, no map port, no updates):
    // the pilot's choices in it are unknown. An empty key is then filled from the user's profile
    // when it holds one. `notes` gets one line for each line of the file that was not taken as
    // it stands.
    static Config load(const std::filesystem::path& path, std::vector<std::string>* notes = nullptr);

    // Settings from the text of the file, starting from the defaults; `notes` as for load.
    static Config parse(std::string_view text, std::vector<std::string>* notes = nullptr);

    // Replaces the first line setting `name` by "{name} = {value}", or appends that line;
    // every other line stays as it was. A missing file is created. The file is replaced whole
    // (a failed write leaves the old one), keeps its permissions and, once it holds a pilot
    // key, is readable by its owner alone. The error is one line.
    static Status save_key(const std::filesystem::path& path, std::string_view name, std::string_view value);

    // One "host:port" per peer line; lines without a valid port get ":49505".
    std::vector<std::string> peer_addrs() const;
};

// The text that save_key writes, given the file's old text (pure; no file access). A file whose
// first line ends in CRLF gets CRLF on every line.
std::string set_key_line(std::string_view text, std::string_view name, std::string_view value);

// The commented file written when none exists, each line ending in `line_end` (Config::load
// uses the system's own: CRLF on Windows); parsing it gives Config::defaults().
std::string settings_template(std::string_view line_end = "\n");

}  // namespace corvane
