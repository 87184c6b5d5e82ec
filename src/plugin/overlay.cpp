/*
 * Turns the state of links, settings, remote pilots and notices into lines of text and paints them
 * in a simulator window. plain_status picks one sentence by priority, status_line may add the map
 * port's problem, and overlay_lines puts the result in the title above pilots and notices. These
 * three only compute text. lay_out_overlay sizes the window from overlay.lines and draw_overlay
 * paints the same lines, so new lines must be stored before the layout, and both rely on a
 * 16-pixel row.
 */
#include "plugin/overlay.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "base/text.h"
#include "plugin/geo.h"
#include "xplm/host.h"

namespace corvane {
namespace {

constexpr double active_window = 5.0;  // s since the last packet for a pilot to count as online
constexpr double near_nm = 100.0;
constexpr std::size_t listed_pilots = 10;
constexpr double feet_per_metre = 3.28084;

// Without a position the distance is infinite, so such a pilot sorts last and is not counted as
// nearby.
double distance_to(const OwnPosition& own, const std::optional<Position>& at) {
    return at ? great_circle_nm(own.lat, own.lon, at->lat, at->lon) : std::numeric_limits<double>::infinity();
}

// The pilot's distance now: as the slots step found it when it ranked the pilots at this very
// time, else worked out.
double distance_to(const OwnPosition& own, const RemotePilot& pilot, double now) {
    // Exact equality is meant: the stored distance holds for the very same `now`, and any other
    // time is worked out afresh.
    if (pilot.ranked_at == now) return pilot.ranked_nm;
    return distance_to(own, pilot.track.position(now, 0.0));
}
// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "Zürich" is 7 bytes but
// counts 6.
std::size_t character_count(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string model_name(const std::string& acf) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is kept.
    // "Aircraft/B738/b738.acf" becomes "b738".
    std::string name = acf.substr(acf.rfind('/') + 1);
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".acf") == 0) name.resize(name.size() - 4);
    return name;
}

std::string signed_feet(double feet) {
    const long rounded = std::lround(feet);
    // The minus comes from to_string. The sign is taken after rounding, so -0.4 shows as "+0", not
    // "-0".
    return (rounded >= 0 ? "+" : "") + std::to_string(rounded);
}

std::string pilot_line(const RemotePilot& pilot, int missiles, const OwnPosition& own, double now) {
    const std::string head = pilot.cs + "  " + model_name(pilot.acf) + "  ";
    // drawn_state wins over a fresh sample of the track; with neither, the line ends in "..."
    // instead of figures.
    const std::optional<State> shown = pilot.drawn_state ? pilot.drawn_state : pilot.track.sample(now, 0.0);
    if (!shown) return head + "...";
    // A pilot at 1000 m seen from 900 m reads "3281 ft (+328)": height above sea level, then the
    // difference from the own aircraft.
    std::string line = head + format_fixed(great_circle_nm(own.lat, own.lon, shown->lat, shown->lon), 1) + " nm  " +
                       std::to_string(std::lround(shown->elev * feet_per_metre)) + " ft (" +
                       signed_feet((shown->elev - own.elev) * feet_per_metre) + ")";
    // A lost signal takes the place of the missile count.
    if (now - pilot.last_heard > active_window) {
        line += "  - signal lost";
    } else if (missiles > 0) {
        line += "  " + std::to_string(missiles) + (missiles == 1 ? " missile" : " missiles");
    }
    return line;
}

bool is_active(const RemotePilot& pilot, double now) {
    return pilot.hello_seen && now - pilot.last_heard < active_window;
}

// The status line before a problem of the local map is added to it.
std::string plain_status(const Links& links, const Config& config, const Pilots& pilots, bool planes_waiting,
                         const OwnPosition& own, double now) {
    // The order of these checks is the priority, since the first match returns. Pilots being heard
    // come before key and relay trouble, so direct peers are still counted while the relay is
    // down.
    if (!links.connected) return "Disconnected";
    if (config.unreadable) return "Cannot read xp-corvane.ini - offline until it is mended and reloaded";
    if (links.udp_port_problem) return *links.udp_port_problem;
    if (config.relay_problem && (config.online || config.map_public)) {
        return "Not connecting: " + *config.relay_problem + " is not a ws:// or wss:// address";
    }

    int active = 0, nearby = 0;
    for (const auto& [id, pilot] : pilots.by_id) {
        if (!is_active(pilot, now)) continue;
        ++active;
        // Counted among the active pilots, so nearby can't exceed active.
        if (distance_to(own, pilot, now) < near_nm) ++nearby;
    }
    if (planes_waiting && nearby > 0) return "AI aircraft busy - turn off JoinFS / LiveTraffic";
    if (active > 0) {
        return std::to_string(active) + " pilot" + (active == 1 ? "" : "s") + " online, " +
               std::to_string(nearby) + " within 100 nm";
    }
    // Must come before the look at links.online: start_online makes no connection without a key,
    // so the status would otherwise fall through to the waiting or offline text.
    if ((config.online || config.map_public) && config.key.empty()) {
        return "Online needs your pilot key - Plugins > XP Corvane > Pilot key";
    }
    if (links.online && !links.online->connected()) {
        const auto failure = links.online->failure();
        if (!failure) return "Connecting to " + links.relay_name + "...";
        if (failure->kind == ErrorKind::unauthorized) {
            // A group's keys come from its admin, not from the service's account page.
            if (links.relay_name != online::service_name) {
                return "Pilot key not valid on " + links.relay_name +
                       " - ask your group's admin, then Plugins > XP Corvane > Pilot key";
            }
            return "Pilot key not valid - Plugins > XP Corvane > Pilot key";
        }
        if (failure->kind == ErrorKind::replaced) {
            return "Another aircraft of your account is flying - Reload settings to take over";
        }
        return "No connection to " + links.relay_name + ": " + failure->text;
    }
    // A connection that exists is up by now. With just the map switch on, the status goes on to
    // the peers or the offline text.
    if (links.online && config.online) return "Online - nobody else flying right now";
    if (!config.peers.empty()) {
        std::string joined;
        for (const auto& peer : config.peers) joined += (joined.empty() ? "" : ", ") + peer;
        return "Waiting for " + joined;
    }
    return "Offline - turn on Fly with everyone";
}

// Returning 0 leaves a click unconsumed, so it passes through the panel to whatever lies beneath.
extern "C" int overlay_click(xp::WindowID, int, int, int, void*) {
    return 0;
}
extern "C" void overlay_key(xp::WindowID, char, int, char, void*, int) {}
extern "C" int overlay_cursor(xp::WindowID, int, int, void*) {
    return 0;
}
// As with clicks, 0 lets the wheel through.
extern "C" int overlay_wheel(xp::WindowID, int, int, int, int, void*) {
    return 0;
}

}  // namespace

std::string status_line(const Links& links, const Config& config, const Pilots& pilots, bool planes_waiting,
                        const OwnPosition& own, double now) {
    std::string status = plain_status(links, config, pilots, planes_waiting, own, now);
    // The map port's problem is added to whichever status was chosen, but an active pilot keeps it
    // off the line.
    if (!links.map_port_problem) return status;
    for (const auto& [id, pilot] : pilots.by_id) {
        if (is_active(pilot, now)) return status;
    }
    return status + " (" + *links.map_port_problem + ")";
}

std::vector<std::string> overlay_lines(const std::string& status, const Pilots& pilots, const Combat& combat,
                                       const OwnPosition& own, const Notices& notices, double now) {
    std::vector<std::string> lines{"XP Corvane - " + status};

    // Points into pilots.by_id, which stays unchanged while the list is built.
    struct Listed {
        double distance;
        std::uint32_t id;
        const RemotePilot* pilot;
    };
    std::vector<Listed> listed;
    for (const auto& [id, pilot] : pilots.by_id) {
        // Silent pilots stay listed, marked as lost, though the status line no longer counts them.
        if (pilot.hello_seen) listed.push_back({distance_to(own, pilot, now), id, &pilot});
    }
    // Stable, so pilots at equal distance, such as several at infinity, keep their order in by_id
    // and don't swap rows between refreshes.
    std::stable_sort(listed.begin(), listed.end(),
                     [](const Listed& a, const Listed& b) { return a.distance < b.distance; });
    for (std::size_t i = 0; i < listed.size() && i < listed_pilots; ++i) {
        lines.push_back(pilot_line(*listed[i].pilot, missiles_in_flight(combat, listed[i].id), own, now));
    }
    // With 13 pilots, ten get a row and this one says "... and 3 more further away".
    if (listed.size() > listed_pilots) {
        lines.push_back("... and " + std::to_string(listed.size() - listed_pilots) + " more further away");
    }
    for (const Notice& notice : notices.recent) lines.push_back("! " + notice.text);
    // Callsigns, aircraft names and error texts come from outside: nothing in them may break a line.
    for (std::string& line : lines) line = printable_text(line);
    return lines;
}

void lay_out_overlay(Overlay& overlay, bool shown) {
    if (!overlay.window) return;
    const HostApi& host = host_api();
    // Stays all zero while hidden, so the next showing differs from the stored rect and sends the
    // geometry again.
    std::array<int, 4> rect{};
    if (shown) {
        int left = 0, top = 0, right = 0, bottom = 0;
        host.XPLMGetScreenBoundsGlobal(&left, &top, &right, &bottom);
        std::size_t longest = 0;
        for (const auto& line : overlay.lines) longest = std::max(longest, character_count(line));
        // Eight pixels a character plus 16 of margin, rounded up to a multiple of 64: 40
        // characters need 336 and get 384. The steps keep the panel from resizing with every small
        // change of text.
        const int width = overlay.lines.empty() ? 128 : ((8 * static_cast<int>(longest) + 79) / 64) * 64;
        // The height is 10 + 16 per line, so three lines give 58. Screen y grows upwards, hence
        // the subtractions.
        rect = {left + 10, top - 40, left + 10 + width, top - 50 - 16 * static_cast<int>(overlay.lines.size())};
        if (rect != overlay.rect || overlay.shown == 2) {
            host.XPLMSetWindowGeometry(overlay.window, rect[0], rect[1], rect[2], rect[3]);
        }
    }
    // The starting value 2 equals neither state, so the first call tells the host either way.
    if ((shown ? 1 : 0) != overlay.shown) host.XPLMSetWindowIsVisible(overlay.window, shown ? 1 : 0);
    overlay.shown = shown ? 1 : 0;
    overlay.rect = rect;
}

void draw_overlay(const Overlay& overlay, xp::WindowID window) {
    const HostApi& host = host_api();
    int left = 0, top = 0, right = 0, bottom = 0;
    // Asks the host for the window's bounds, so the text follows the window's real place.
    host.XPLMGetWindowGeometry(window, &left, &top, &right, &bottom);
    host.XPLMDrawTranslucentDarkBox(left, top, right, bottom);
    float title[] = {1.0f, 0.85f, 0.3f};
    float white[] = {1.0f, 1.0f, 1.0f};
    float alert[] = {1.0f, 0.45f, 0.35f};
    const auto& lines = overlay.lines;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The "!" is the mark overlay_lines puts before a notice.
        float* colour = i == 0 ? title : lines[i].rfind('!', 0) == 0 ? alert : white;
        // Baselines lie 16 pixels apart: the title at top - 15, then top - 31, top - 47. Changing
        // the step means changing the height in lay_out_overlay too.
        const int y = i == 0 ? top - 15 : top - 31 - 16 * static_cast<int>(i - 1);
        host.XPLMDrawString(colour, left + 8, y, to_host_text(lines[i]).c_str(), nullptr, 0);
    }
}

void create_overlay(Overlay& overlay, xp::DrawWindowCallback draw) {
    xp::WindowCreationRecord record{};
    // The host reads the size to know which fields the record has.
    record.struct_size = sizeof record;
    record.left = 0;
    record.top = 100;
    record.right = 100;
    record.bottom = 0;
    // Created hidden with placeholder bounds; lay_out_overlay gives the real ones when it first
    // shows the window.
    record.visible = 0;
    record.draw = draw;
    record.mouse_click = overlay_click;
    record.handle_key = overlay_key;
    record.cursor = overlay_cursor;
    record.mouse_wheel = overlay_wheel;
    record.refcon = nullptr;
    record.decorate_as_floating_window = 0;
    record.layer = xp::window_layer_floating;
    record.right_click = overlay_click;
    overlay.window = host_api().XPLMCreateWindowEx(&record);
}

void destroy_overlay(Overlay& overlay) {
    if (!overlay.window) return;
    host_api().XPLMDestroyWindow(overlay.window);
    // Cleared so that a second call, or a later layout, does nothing.
    overlay.window = nullptr;
}

}  // namespace corvane
