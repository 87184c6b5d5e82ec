#pragma once

// The flight number: read from the aircraft's FMS every few seconds, or typed by the pilot in the
// flight number window that a new flight opens; it becomes the callsign.

#include <optional>
#include <string>

#include "xplm/host_types.h"

namespace corvane {

struct PluginState;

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
void check_fms_flight_number(PluginState& state, double now);

// A new flight or aircraft: the window opens a little later when the pilot wants to be asked.
void schedule_flight_prompt(PluginState& state, double now);

// Opens the window when its time has come.
void follow_flight_prompt(PluginState& state, double now);

// Builds the window anew and shows it; without the widget library, says where the number is set.
void open_flight_window(PluginState& state);

// Destroys the window at stop.
void destroy_flight_window(PluginState& state);

}  // namespace corvane
