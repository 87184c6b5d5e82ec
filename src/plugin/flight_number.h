#pragma once

// The flight number: read from the aircraft's FMS every few seconds, or typed by the pilot in the
// flight number window that a new flight opens; it becomes the callsign.

#include <cstdint>
#include <optional>
#include <string>

#include "config/config.h"
#include "plugin/command.h"
#include "xplm/host_types.h"

namespace corvane {

// The flight number window's widgets.
struct FlightWindow {
    static constexpr int width = 440;   // px
    static constexpr int height = 220;  // px

    xp::WidgetID window = nullptr;
    xp::WidgetID number = nullptr;
    xp::WidgetID override_box = nullptr;
    xp::WidgetID destination = nullptr;
    xp::WidgetID training_box = nullptr;
    xp::WidgetID ok = nullptr;
    xp::WidgetID skip = nullptr;
    bool shown = false;
};

struct FlightNumber {
    static constexpr double fms_interval = 5.0;  // s between reads of the FMS
    static constexpr double prompt_delay = 3.0;  // s from a new flight to the window

    std::string fms_flight_number;  // empty when the aircraft carries none
    double next_fms_check = 0.0;    // s, plug-in clock
    bool training_flight = false;
    std::optional<double> prompt_at;  // s, plug-in clock: when the window opens
    std::optional<FlightWindow> window;
    xp::DataRef flight_id = nullptr;  // null in simulators without it
    xp::DataRef tail_number = nullptr;

    // Looks up the two datarefs.
    static FlightNumber find();
};

// The FMS read, when due: the aircraft's flight number, unless it is just its registration.
// True when the flight number changed.
bool check_fms_flight_number(FlightNumber& flight, double now);

// A new flight or aircraft: the window opens a little later when the pilot wants to be asked.
void schedule_flight_prompt(FlightNumber& flight, bool ask_flight, double now);

// True once, when the scheduled window's time has come.
bool flight_prompt_due(FlightNumber& flight, double now);

// Builds the window anew with the settings' values and shows it, its messages going to `handler`;
// without the widget library, says where the number is set.
void open_flight_window(FlightNumber& flight, const std::string& system_folder, const Config& config,
                        xp::WidgetCallback handler);

// A widget message to the window: OK answers with the typed values (`SetFlight`) and closes it.
DialogOutcome handle_flight_window(FlightNumber& flight, const std::string& system_folder,
                                   xp::WidgetMessage message, std::intptr_t param);

// Destroys the window at stop.
void destroy_flight_window(FlightNumber& flight, const std::string& system_folder);

}  // namespace corvane
