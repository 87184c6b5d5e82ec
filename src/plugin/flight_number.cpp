#include "plugin/flight_number.h"

#include "config/config.h"
#include "keydlg/widgets.h"
#include "plugin/callsign.h"
#include "plugin/lifecycle.h"
#include "plugin/plugin_state.h"
#include "plugin/remote_pilots.h"
#include "plugin/settings_ops.h"
#include "xplm/host.h"
#include "base/text.h"

namespace corvane {
namespace {

constexpr int flight_id_bytes = 16;
constexpr int tail_number_bytes = 40;
constexpr int max_field_bytes = 63;  // read back from a text field

void hide_flight_window(const WidgetsApi& api, FlightWindow& window) {
    window.shown = false;
    api.XPHideWidget(window.window);
}

void accept_flight_window(PluginState& state, const WidgetsApi& api, FlightWindow& window) {
    const std::string number = flight_number(widget_text(api, window.number, max_field_bytes));
    const bool override_fms = is_checked(api, window.override_box);
    const std::string destination = airport(widget_text(api, window.destination, max_field_bytes));
    state.flight.training_flight = is_checked(api, window.training_box);

    save_setting(state, "flight_number", number);
    save_setting(state, "flight_override", override_fms ? "1" : "0");
    save_setting(state, "destination", destination);
    state.config.flight_number = number;
    state.config.flight_override = override_fms;
    state.config.destination = destination;

    const double now = state.now();
    request_hello(state, now);
    // The map hears of it on the next frame, even when the message has not changed.
    state.meta.next_meta_send = now;
    state.meta.meta_resend_at = now;
    log("flight number: '" + number + "'" + (override_fms ? " (instead of the FMS)" : "") + " - callsign now " +
        printable_text(callsign(state)) + "; destination '" + destination + "' (when the FMS has none)" +
        (state.flight.training_flight ? "; training flight" : ""));
    hide_flight_window(api, window);
}

int handle_flight_window(PluginState& state, xp::WidgetMessage message, std::intptr_t param) {
    if (!state.flight.window) return 0;
    const WidgetsApi* api = widgets_api(state.system_folder);
    if (api == nullptr) return 0;
    FlightWindow& window = *state.flight.window;
    if (message == xp::msg_close_button_pushed) {
        hide_flight_window(*api, window);
        return 1;
    }
    if (message != xp::msg_push_button_pressed) return 0;
    const auto button = reinterpret_cast<xp::WidgetID>(param);
    if (button == window.ok) {
        accept_flight_window(state, *api, window);
        return 1;
    }
    if (button == window.skip) {
        hide_flight_window(*api, window);
        return 1;
    }
    return 0;
}

extern "C" int flight_window_handler(xp::WidgetMessage message, xp::WidgetID, std::intptr_t param1, std::intptr_t) {
    int handled = 0;
    guarded_on_state([&](PluginState& state) { handled = handle_flight_window(state, message, param1); });
    return handled;
}

FlightWindow build_flight_window(const WidgetsApi& api, int l, int t) {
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
    api.XPAddWidgetCallback(w.window, flight_window_handler);
    api.XPHideWidget(w.window);
    return w;
}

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

FlightNumber FlightNumber::find() {
    FlightNumber f;
    f.flight_id = find_dataref("sim/cockpit2/radios/actuators/flight_id");
    f.tail_number = find_dataref("sim/aircraft/view/acf_tailnum");
    return f;
}

void check_fms_flight_number(PluginState& state, double now) {
    FlightNumber& f = state.flight;
    if (now < f.next_fms_check) return;
    f.next_fms_check = now + FlightNumber::fms_interval;
    std::string number = flight_number(get_text(f.flight_id, flight_id_bytes));
    // The simulator fills the flight id with the registration when no flight number was entered.
    if (number == flight_number(get_text(f.tail_number, tail_number_bytes))) number.clear();
    if (number == f.fms_flight_number) return;
    if (!number.empty()) log("flight number from the FMS: " + number);
    f.fms_flight_number = number;
    request_hello(state, now);
}

void schedule_flight_prompt(PluginState& state, double now) {
    if (!state.config.ask_flight) return;
    state.flight.prompt_at = now + FlightNumber::prompt_delay;
    state.flight.training_flight = false;
}

void follow_flight_prompt(PluginState& state, double now) {
    if (!state.flight.prompt_at || now < *state.flight.prompt_at) return;
    state.flight.prompt_at.reset();
    open_flight_window(state);
}

void open_flight_window(PluginState& state) {
    const WidgetsApi* api = widgets_api(state.system_folder);
    auto& slot = state.flight.window;
    if (slot && api != nullptr) {
        if (slot->shown) log("flight number window: still open, built anew");
        api->XPDestroyWidget(slot->window, 1);
        slot.reset();
    }
    if (api == nullptr) {
        log("no XPWidgets: set flight_number (and flight_override, destination) in xp-corvane.ini");
        return;
    }
    const auto [left, top] = centred_window_origin(FlightWindow::width, FlightWindow::height);
    slot = build_flight_window(*api, left, top);
    FlightWindow& w = *slot;
    api->XPSetWidgetDescriptor(w.number, state.config.flight_number.c_str());
    set_checked(*api, w.override_box, state.config.flight_override);
    api->XPSetWidgetDescriptor(w.destination, state.config.destination.c_str());
    set_checked(*api, w.training_box, state.flight.training_flight);
    api->XPShowWidget(w.window);
    api->XPBringRootWidgetToFront(w.window);
    api->XPSetKeyboardFocus(w.number);
    w.shown = true;
    log_window_geometry(*api, w);
}

void destroy_flight_window(PluginState& state) {
    if (!state.flight.window) return;
    if (const WidgetsApi* api = widgets_api(state.system_folder)) api->XPDestroyWidget(state.flight.window->window, 1);
    state.flight.window.reset();
}

}  // namespace corvane
