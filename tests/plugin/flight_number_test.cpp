// The flight number: the FMS read every 5 s, the window a new flight opens, and the callsign rule.
#include "config/config.h"
#include "plugin/callsign.h"
#include "plugin/flight_loop.h"
#include "plugin/lifecycle.h"
#include "plugin_fixture.h"

// The plug-in's message callback, declared by hand with C linkage so that the tests can call it as
// the simulator would. They send message 103 for a new flight and then run frames, since the
// window is opened from a later frame and not from the callback.
extern "C" void XPluginReceiveMessage(int, int, void*);

namespace corvane::testing {
namespace {

// Each test starts the plug-in with a settings text, moves simulated time on with frame_at or
// clicks the menu, then checks the widgets, the log, the settings file or the plug-in state. The
// widget helpers search again at every call, because opening a shown window destroys its widgets
// and builds new ones; a pointer kept across that would dangle.
class FlightNumberTest : public PluginTest {
protected:
    // Null when no such window is shown, whether it was not built yet or has been closed; the
    // tests use this for both.
    simhost::Widget* flight_window() {
        return shown_widget(simhost::widget_class_main_window, "XP Corvane - flight number");
    }
    // The tests rely on the order: field 0 is the flight number, field 1 the destination.
    std::vector<simhost::Widget*> fields() { return shown_widgets(simhost::widget_class_text_field); }
    // Check boxes and push buttons share one widget class, so the button type picks out the check
    // boxes and leaves out OK and Skip. Box 0 puts the typed number before the FMS, box 1 is the
    // training mark.
    std::vector<simhost::Widget*> boxes() {
        std::vector<simhost::Widget*> out;
        for (auto* b : shown_widgets(simhost::widget_class_button))
            if (b->properties[simhost::prop_button_type] == 1) out.push_back(b);
        return out;
    }
    // Runs the plug-in's own rule on its current state, so a test sees the effect of settings, FMS
    // reads and dialog entries together.
    std::string callsign_now() {
        std::string cs;
        with_state(
            [&](PluginState& state) { cs = callsign(state.config, state.flight, state.links.online.get()); });
        return cs;
    }
};

// The first read is at 1.0, so the next ones fall due at 6.0, 11.0 and 16.0; the frames are placed
// on those times or just before.
TEST_F(FlightNumberTest, TheFmsFlightNumberIsFollowedEveryFiveSecondsUnlessItIsTheRegistration) {
    start_enabled("ask_flight = 0\n");
    w.datarefs.set_text("sim/aircraft/view/acf_tailnum", "HB-JVA");
    w.datarefs.set_text("sim/cockpit2/radios/actuators/flight_id", "HB-JVA");
    frame_at(1.0);
    EXPECT_EQ(callsign_now(), "Pilot");  // the registration alone is no flight number

    // Lower case and a space, so the SWR12 expected below also shows that the entry is normalised.
    w.datarefs.set_text("sim/cockpit2/radios/actuators/flight_id", "swr 12");
    frame_at(5.9);
    EXPECT_EQ(callsign_now(), "Pilot");  // read again only 5 s after the last read
    std::size_t before = w.log.size();
    frame_at(6.0);
    EXPECT_EQ(log_lines(before), std::vector<std::string>{"flight number from the FMS: SWR12"});
    EXPECT_EQ(callsign_now(), "SWR12");
    with_state([](PluginState& state) { EXPECT_EQ(state.cadence.next_udp_hello, 6.0); });  // announced at once

    before = w.log.size();
    frame_at(11.0);
    EXPECT_EQ(log_lines(before), std::vector<std::string>{});  // unchanged: nothing logged

    // With nothing typed in the settings either, an emptied FMS entry leads back to the default
    // name and not to the last number read.
    w.datarefs.set_text("sim/cockpit2/radios/actuators/flight_id", "");
    frame_at(16.0);
    EXPECT_EQ(callsign_now(), "Pilot");
}

TEST_F(FlightNumberTest, TheCallsignRuleInItsOrder) {
    start_enabled("ask_flight = 0\n");
    struct Case {
        const char* fms;
        const char* typed;
        bool override_fms;
        const char* callsign;
    };
    // The FMS number wins over the typed one unless the override is set. An override with nothing
    // typed still falls back to the FMS, as the last row shows.
    const Case cases[] = {
        {"", "", false, "Pilot"},
        {"", "AFL123", false, "AFL123"},
        {"SWR12", "AFL123", false, "SWR12"},
        {"SWR12", "AFL123", true, "AFL123"},
        {"SWR12", "", true, "SWR12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.callsign);
        // Every row sets all three inputs, so nothing carries over from the row before, and the
        // rule is evaluated in the same call, with no frame in between that could read the FMS
        // again.
        with_state([&](PluginState& state) {
            state.flight.fms_flight_number = c.fms;
            state.config.flight_number = c.typed;
            state.config.flight_override = c.override_fms;
            EXPECT_EQ(callsign(state.config, state.flight, state.links.online.get()), c.callsign);
        });
    }
}

TEST_F(FlightNumberTest, ANewFlightOpensTheWindowThreeSecondsLaterWhenAsked) {
    // ask_flight is left out, so this also checks that asking is the default.
    start_enabled("flight_number = AFL1\ndestination = LSZH\n");
    frame_at(0.5);  // the aircraft load of enable schedules the window too
    frame_at(3.4);
    EXPECT_EQ(flight_window(), nullptr);
    // Sent just before the first schedule runs out at 0.5 + 3 = 3.5. The delay is counted again
    // from the frame that handles the message, 3.5 + 3 = 6.5, so the window must still be missing
    // at 6.4.
    XPluginReceiveMessage(0, 103, nullptr);
    frame_at(3.5);  // the new flight moves it to 6.5
    frame_at(6.4);
    EXPECT_EQ(flight_window(), nullptr);
    frame_at(6.5);
    simhost::Widget* window = flight_window();
    // Fatal on failure, since the lines below dereference the pointer.
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->right - window->left, 440);
    // Top minus bottom, because y grows upwards in widget coordinates.
    EXPECT_EQ(window->top - window->bottom, 220);
    EXPECT_EQ(w.front_root, window->id);
    EXPECT_EQ(w.keyboard_focus, fields().at(0)->id);
    EXPECT_EQ(fields().at(0)->descriptor, "AFL1");
    EXPECT_EQ(fields().at(1)->descriptor, "LSZH");
    EXPECT_EQ(fields().at(0)->properties[simhost::prop_text_field_max_chars], 10);
    EXPECT_EQ(fields().at(1)->properties[simhost::prop_text_field_max_chars], 4);
    ASSERT_EQ(boxes().size(), 2u);
    EXPECT_EQ(boxes()[0]->properties[simhost::prop_button_state], 0);
    // The expected text is built from the window's real edges, so the check holds wherever the
    // window is placed.
    EXPECT_TRUE(logged("flight number window at " + std::to_string(window->left) + "," + std::to_string(window->top) +
                       " - " + std::to_string(window->right) + "," + std::to_string(window->bottom) +
                       "; X-Plane window 1920x1080, desktop 0,1080 - 1920,0; visible 1"));
    frame_at(20.0);
    EXPECT_EQ(w.widgets.size(), 12u);  // one window, built once
}

// The same message as above, with frames well past 0.5 + 3 s. The widget list must be empty, so a
// window built but kept hidden would fail too.
TEST_F(FlightNumberTest, NoWindowWhenThePilotDoesNotWantToBeAsked) {
    start_enabled("ask_flight = 0\n");
    XPluginReceiveMessage(0, 103, nullptr);
    frame_at(0.5);
    frame_at(10.0);
    EXPECT_TRUE(w.widgets.empty());
}

TEST_F(FlightNumberTest, OkSavesTheNormalisedEntriesAndTheTrainingMark) {
    start_enabled("ask_flight = 0\n");
    // ask_flight = 0 stops only the automatic window; the menu item still opens it.
    ASSERT_TRUE(w.click_menu_item("Flight number..."));
    ASSERT_TRUE(w.type_into(fields().at(0)->id, "afl 123!"));
    ASSERT_TRUE(w.type_into(fields().at(1)->id, "egll!"));
    ASSERT_TRUE(w.set_check_box(boxes().at(0)->id, true));
    ASSERT_TRUE(w.set_check_box(boxes().at(1)->id, true));
    // Taken after the typing, so the comparison below covers just what OK logs: exactly one line.
    const std::size_t before = w.log.size();
    ASSERT_TRUE(press("OK"));
    EXPECT_EQ(log_lines(before), std::vector<std::string>{
                                     "flight number: 'AFL123' (instead of the FMS) - callsign now AFL123; destination "
                                     "'EGLL' (when the FMS has none); training flight"});
    EXPECT_EQ(flight_window(), nullptr);
    const std::string file = read_file(settings_path);
    // The file is parsed back to show that the saved values survive a reload; the text search
    // further down also fixes the spelling and order of the three lines.
    const Config saved = Config::parse(file);
    EXPECT_EQ(saved.flight_number, "AFL123");
    EXPECT_TRUE(saved.flight_override);
    EXPECT_EQ(saved.destination, "EGLL");
    EXPECT_NE(file.find("flight_number = AFL123\nflight_override = 1\ndestination = EGLL\n"), std::string::npos);
    with_state([](PluginState& state) {
        // the map's metadata goes out on the next frame, changed or not
        EXPECT_LE(state.meta.next_meta_send, state.now());
        EXPECT_LE(state.meta.meta_resend_at, state.now());
        // A send time of zero would pass the two checks above as well, so this one tells a time
        // that was really set from an untouched field.
        EXPECT_GT(state.meta.next_meta_send, 0.0);
        EXPECT_TRUE(state.flight.training_flight);
        EXPECT_EQ(state.config.flight_number, "AFL123");
        EXPECT_EQ(state.config.destination, "EGLL");
    });

    // A destination that is no airport is saved empty.
    ASSERT_TRUE(w.click_menu_item("Flight number..."));
    ASSERT_TRUE(w.type_into(fields().at(1)->id, "X1"));
    // With both marks cleared, the log line must lose "(instead of the FMS)" and "training
    // flight".
    ASSERT_TRUE(w.set_check_box(boxes().at(0)->id, false));
    ASSERT_TRUE(w.set_check_box(boxes().at(1)->id, false));
    ASSERT_TRUE(press("OK"));
    EXPECT_TRUE(logged("flight number: 'AFL123' - callsign now AFL123; destination '' (when the FMS has none)"));
    EXPECT_EQ(Config::parse(read_file(settings_path)).destination, "");
}

TEST_F(FlightNumberTest, SkipChangesNothingAndReopeningAShownWindowBuildsItAnew) {
    start_enabled("ask_flight = 0\nflight_number = AFL1\n");
    // Set directly in the state, to give the window a mark to show and Skip something to leave
    // alone.
    with_state([](PluginState& state) { state.flight.training_flight = true; });
    ASSERT_TRUE(w.click_menu_item("Flight number..."));
    EXPECT_EQ(boxes().at(1)->properties[simhost::prop_button_state], 1);  // the training mark as it was
    const std::size_t before = w.log.size();
    // Clicked while the window is still open: the old one has to go first, or there would be 24
    // widgets and two main windows.
    ASSERT_TRUE(w.click_menu_item("Flight number..."));
    EXPECT_EQ(log_lines(before).at(0), "flight number window: still open, built anew");
    EXPECT_EQ(shown_widgets(simhost::widget_class_main_window).size(), 1u);
    EXPECT_EQ(w.widgets.size(), 12u);  // the old one was destroyed with its children

    // Read before the edits, so that the comparison after Skip is against the untouched file.
    const std::string file = read_file(settings_path);
    ASSERT_TRUE(w.type_into(fields().at(0)->id, "XYZ9"));
    ASSERT_TRUE(w.set_check_box(boxes().at(1)->id, false));
    ASSERT_TRUE(press("Skip"));
    EXPECT_EQ(flight_window(), nullptr);
    EXPECT_EQ(read_file(settings_path), file);
    with_state([](PluginState& state) {
        EXPECT_TRUE(state.flight.training_flight);
        EXPECT_EQ(state.config.flight_number, "AFL1");
    });

    // The close box hides it too.
    ASSERT_TRUE(w.click_menu_item("Flight number..."));
    ASSERT_TRUE(w.close_window(flight_window()->id));
    EXPECT_EQ(flight_window(), nullptr);
}

}  // namespace
}  // namespace corvane::testing
