#pragma once

// What the pilot asks for through the menu, the dialogs or the web map. The feature that took the
// click turns it into a command; the composition root carries it out (`carry_out`), since most
// commands start or stop services or change several features at once.

#include <optional>
#include <string>
#include <variant>

namespace corvane {

// A menu item; the number is the reference the item carries.
enum class MenuCommand : int {
    status = 0,
    connected = 1,
    show_list = 2,
    reload_settings = 3,
    edit_settings = 4,
    repair_aircraft = 5,
    online = 6,
    map_public = 7,
    pilot_key = 8,
    flight_number = 9,
    check_updates = 10,
};

// A valid pilot key, typed, pasted or handed over by the web map, to keep and fly with.
struct AdoptKey {
    std::string key;
};

// The web map's share switch.
struct ShareOnMap {
    bool share = false;
};

// The flight number window's answer.
struct SetFlight {
    std::string number;  // the typed flight number, maybe empty
    bool override_fms = false;
    std::string destination;  // ICAO, maybe empty
    bool training = false;
};

using Command = std::variant<MenuCommand, AdoptKey, ShareOnMap, SetFlight>;

// What a dialog made of one widget message: whether it took the message, and what to carry out.
struct DialogOutcome {
    bool handled = false;
    std::optional<Command> command;
};

}  // namespace corvane
