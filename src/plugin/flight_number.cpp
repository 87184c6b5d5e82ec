/*
 * Keeps the flight number up to date from two sources: a timed read of simulator datarefs, and a
 * small widget window where the pilot types one. A new flight schedules the window,
 * flight_prompt_due fires once when its time comes, and open_flight_window then builds and fills
 * it. Button messages come back through handle_flight_window, which turns OK into a SetFlight.
 * FlightNumber holds the state these steps share: the next read time, the pending prompt and the
 * window's widget ids.
 */
#include "plugin/flight_number.h"

#include "base/text.h"
#include "keydlg/widgets.h"
#include "xplm/host.h"

namespace corvane {
namespace {

constexpr int flight_id_bytes = 16;
constexpr int tail_number_bytes = 40;
constexpr int max_field_bytes = 63;  // read back from a text field

// Closing only hides the window: its widgets and their texts stay until the next open or the stop
// destroys them.
void hide_flight_window(const WidgetsApi& api, FlightWindow& window) {
    window.shown = false;
    api.XPHideWidget(window.window);
}

// The two texts go through flight_number() and airport() before they enter the answer, so the
// caller does not get the raw field contents.
SetFlight read_flight_window(const WidgetsApi& api, const FlightWindow& window) {
    return {
        flight_number(widget_text(api, window.number, max_field_bytes)), is_checked(api, window.override_box),
        airport(widget_text(api, window.destination, max_field_bytes)), is_checked(api, window.training_box)};
}

// Widget coordinates grow upwards, so every lower edge is t minus an offset. With l = 100 and t =
// 600 the window spans 100 to 540 across and 600 down to 380.
FlightWindow build_flight_window(const WidgetsApi& api, int l, int t, xp::WidgetCallback handler) {
    FlightWindow w;
    w.window = create_main_window(api, {l, t, l + FlightWindow::width, t - FlightWindow::height},
                                  "XP Corvane - flight number");
    create_caption(api, w.window, {l + 14, t - 26, l + 426, t - 40},
                   "Your flight number - other pilots and the Orbalan map show it.");
    create_caption(api, w.window, {l + 14, t - 42, l + 426, t - 56},
                   "Used when the FMS has none; empty: your Orbalan callsign.");
    w.number = create_text_field(api, w.window, {l + 14, t - 66, l + 214, t - 88}, 10);
    w.override_box = create_check_box(api, w.window, {l + 14, t - 98, l + 30, t - 114});
    create_caption(api, w.window, {l + 36, t - 98, l + 426, t - 114},
                   "Use instead of FMS (even when the FMS has a flight number)");
    create_caption(api, w.window, {l + 14, t - 128, l + 290, t - 142}, "Destination (ICAO), used when the FMS has none:");
    w.destination = create_text_field(api, w.window, {l + 290, t - 124, l + 370, t - 146}, 4);
    w.training_box = create_check_box(api, w.window, {l + 14, t - 154, l + 30, t - 170});
    create_caption(api, w.window, {l + 36, t - 154, l + 426, t - 170},
                   "Training flight (the landing does not count in your average)");
    w.ok = create_push_button(api, w.window, {l + 14, t - 184, l + 124, t - 206}, "OK");
    w.skip = create_push_button(api, w.window, {l + 134, t - 184, l + 244, t - 206}, "Skip");
    // The handler is attached after the controls exist, so messages sent while they are created do
    // not reach it.
    api.XPAddWidgetCallback(w.window, handler);
    // Stays hidden until open_flight_window has filled in the values.
    api.XPHideWidget(w.window);
    return w;
}

// Logs the window's place beside the sizes of the simulator window and the whole desktop, so a
// window that landed off screen can be told from one that is not visible.
void log_window_geometry(const WidgetsApi& api, const FlightWindow& w) {
    const HostApi& host = host_api();
    int left = 0, top = 0, right = 0, bottom = 0;
    api.XPGetWidgetGeometry(w.window, &left, &top, &right, &bottom);
    int width = 0, height = 0;
    host.XPLMGetScreenSize(&width, &height);
    int d_left = 0, d_top = 0, d_right = 0, d_bottom = 0;
    host.XPLMGetScreenBoundsGlobal(&d_left, &d_top, &d_right, &d_bottom);
    auto n = [](int v) { return std::to_string(v); };
    log("flight number window at " + n(left) + "," + n(top) + " - " + n(right) + "," + n(bottom) + "; X-Plane window " +
        n(width) + "x" + n(height) + ", desktop " + n(d_left) + "," + n(d_top) + " - " + n(d_right) + "," +
        n(d_bottom) + "; visible " + n(api.XPIsWidgetVisible(w.window)));
}

}  // namespace

// Messages that are not for this window give an empty outcome. Close and Skip give a handled
// outcome without a command, so the values typed are dropped; only OK carries an answer.
DialogOutcome handle_flight_window(FlightNumber& flight, const std::string& system_folder,
                                   xp::WidgetMessage message, std::intptr_t param) {
    if (!flight.window) return {};
    const WidgetsApi* api = widgets_api(system_folder);
    if (api == nullptr) return {};
    FlightWindow& window = *flight.window;
    if (message == xp::msg_close_button_pushed) {
        hide_flight_window(*api, window);
        return {true, std::nullopt};
    }
    if (message != xp::msg_push_button_pressed) return {};
    // For a button press the parameter carries the id of the pressed widget, which is compared
    // with the stored ids.
    const auto button = reinterpret_cast<xp::WidgetID>(param);
    if (button == window.ok) {
        SetFlight answer = read_flight_window(*api, window);
        hide_flight_window(*api, window);
        return {true, std::move(answer)};
    }
    if (button == window.skip) {
        hide_flight_window(*api, window);
        return {true, std::nullopt};
    }
    return {};
}

FlightNumber FlightNumber::find() {
    FlightNumber f;
    f.flight_id = find_dataref("sim/cockpit2/radios/actuators/flight_id");
    f.tail_number = find_dataref("sim/aircraft/view/acf_tailnum");
    return f;
}

// Compares the new reading with the last one kept, so a number that stays the same is reported
// once. A number that disappears is a change too: it returns true with fms_flight_number empty,
// and logs nothing.
bool check_fms_flight_number(FlightNumber& f, double now) {
    if (now < f.next_fms_check) return false;
    // Set before the read, so an unchanged or empty result also waits the full interval: a check
    // at 12 s allows the next at 17 s.
    f.next_fms_check = now + FlightNumber::fms_interval;
    std::string number = flight_number(get_text(f.flight_id, flight_id_bytes));
    // The simulator fills the flight id with the registration when no flight number was entered.
    if (number == flight_number(get_text(f.tail_number, tail_number_bytes))) number.clear();
    if (number == f.fms_flight_number) return false;
    if (!number.empty()) log("flight number from the FMS: " + number);
    f.fms_flight_number = number;
    return true;
}

// A repeated call before the window opens moves it back: calls at 100 s and 102 s give one prompt
// at 105 s, not two. The training mark is cleared here, so the window for the new flight starts
// with that box unticked.
void schedule_flight_prompt(FlightNumber& flight, bool ask_flight, double now) {
    if (!ask_flight) return;
    flight.prompt_at = now + FlightNumber::prompt_delay;
    flight.training_flight = false;
}

bool flight_prompt_due(FlightNumber& flight, double now) {
    if (!flight.prompt_at || now < *flight.prompt_at) return false;
    // Clearing the time makes this a single shot; later frames get false until a new prompt is
    // scheduled.
    flight.prompt_at.reset();
    return true;
}

void open_flight_window(FlightNumber& flight, const std::string& system_folder, const Config& config,
                        xp::WidgetCallback handler) {
    const WidgetsApi* api = widgets_api(system_folder);
    auto& slot = flight.window;
    if (slot && api != nullptr) {
        if (slot->shown) log("flight number window: still open, built anew");
        // The 1 destroys the child widgets along with the window, so the ids in the slot are dead
        // afterwards and the slot is emptied at once.
        api->XPDestroyWidget(slot->window, 1);
        slot.reset();
    }
    if (api == nullptr) {
        log("no XPWidgets: set flight_number (and flight_override, destination) in xp-corvane.ini");
        return;
    }
    const auto [left, top] = centred_window_origin(FlightWindow::width, FlightWindow::height);
    slot = build_flight_window(*api, left, top, handler);
    FlightWindow& w = *slot;
    api->XPSetWidgetDescriptor(w.number, config.flight_number.c_str());
    set_checked(*api, w.override_box, config.flight_override);
    api->XPSetWidgetDescriptor(w.destination, config.destination.c_str());
    // Unlike the other three values, this one belongs to the current flight and does not come from
    // the settings.
    set_checked(*api, w.training_box, flight.training_flight);
    api->XPShowWidget(w.window);
    api->XPBringRootWidgetToFront(w.window);
    api->XPSetKeyboardFocus(w.number);
    // Cleared again by hide_flight_window; if it is still set at the next open, the pilot never
    // answered the window.
    w.shown = true;
    log_window_geometry(*api, w);
}

void destroy_flight_window(FlightNumber& flight, const std::string& system_folder) {
    if (!flight.window) return;
    if (const WidgetsApi* api = widgets_api(system_folder)) api->XPDestroyWidget(flight.window->window, 1);
    // The ids are forgotten even when the widget library cannot be had, so later messages find no
    // window.
    flight.window.reset();
}

}  // namespace corvane
