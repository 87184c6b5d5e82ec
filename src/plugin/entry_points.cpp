// The five functions the simulator calls; the only symbols the plug-in exports.

#include <cstdint>
#include <cstring>

#include "plugin/flight_loop.h"
#include "plugin/lifecycle.h"
#include "plugin/presentation.h"
#include "plugin/state_slot.h"
#include "xplm/host.h"

#ifdef CORVANE_TRUST_TEST_ROOTS
#include <fstream>
#include <sstream>

#include "online/tls_test_roots.h"
#endif

// Nothing else is exported: hidden visibility by default on ELF and Mach-O; on Windows a library
// that marks any symbol for export exports those alone.
#if defined(_WIN32)
#define CORVANE_EXPORT extern "C" __declspec(dllexport)
#else
#define CORVANE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

using namespace corvane;

// `buffer` must have room for 256 bytes, since strncpy fills the unused part up to the 255th with
// zeros. Longer text is cut to 255 characters.
void write_identity(char* buffer, const char* text) {
    constexpr std::size_t buffer_size = 256;
    std::strncpy(buffer, text, buffer_size - 1);
    // strncpy writes no terminator when the text has 255 characters or more.
    buffer[buffer_size - 1] = '\0';
}

#ifdef CORVANE_TRUST_TEST_ROOTS
// The test build trusts the test authority kept beside its settings.
void trust_test_roots() {
    std::ifstream in(plugin_folder() / "test-roots.pem");
    std::stringstream pem;
    pem << in.rdbuf();
    online::set_extra_roots_for_tests(pem.str());
}
#endif

}  // namespace

CORVANE_EXPORT int XPluginStart(char* name, char* signature, char* description) {
    write_identity(name, "XP Corvane");
    write_identity(signature, "velmora.xpcorvane");
    write_identity(description, "Fly together: see each other's aircraft across X-Plane 11 and 12.");
    // Every later call goes through `host_api()`, so binding comes first; returning 0 tells the
    // simulator that the start failed.
    if (!bind_host()) return 0;
    try {
        // Switched on before `start_plugin` so that paths the simulator hands out afterwards are
        // in the system's own format.
        host_api().XPLMEnableFeature("XPLM_USE_NATIVE_PATHS", 1);
#ifdef CORVANE_TRUST_TEST_ROOTS
        trust_test_roots();
#endif
        state_slot().put(start_plugin());
        return 1;
    } catch (...) {
        // Logging can throw as well, and no exception may cross the C boundary into the simulator.
        try {
            log("failed to start");
        } catch (...) {
        }
        return 0;
    }
}

CORVANE_EXPORT int XPluginEnable() {
    // Set before the callback is registered: the first frame then reads the aircraft, and
    // `flight_loop` returns -1 (run again next frame) rather than 0, which would suspend it.
    MainFlags& flags = main_flags();
    flags.paused = false;
    flags.aircraft_loaded = true;
    guarded_on_state([](PluginState& state) {
        state.links.connected = true;
        start_services(state);
        show_menu_switches(state);
    });
    guarded([] { host_api().XPLMRegisterFlightLoopCallback(flight_loop, -1.0f, nullptr); });
    return 1;
}

CORVANE_EXPORT void XPluginDisable() {
    // The callback goes first, so no frame can run on services that are being stopped.
    guarded([] { host_api().XPLMUnregisterFlightLoopCallback(flight_loop, nullptr); });
    guarded_on_state([](PluginState& state) {
        stop_services(state);
        state.links.connected = false;
        lay_out_pilot_list(state);
    });
}

CORVANE_EXPORT void XPluginStop() {
    StateSlot& slot = state_slot();
    // Leaving here skips both the release and the clearing, so a state still in use is not
    // destroyed.
    if (slot.busy()) return;
    guarded_on_state([](PluginState& state) {
        stop_services(state);
        release_host_resources(state);
    });
    slot.clear();
}

CORVANE_EXPORT void XPluginReceiveMessage(int, int message, void* parameter) {
    guarded([&] {
        MainFlags& flags = main_flags();
        switch (message) {
            case xp::msg_plane_loaded:
                // The pointer itself holds the aircraft's index: 0 is the user's own, and other
                // planes are ignored. Only a flag is set; the next frame does the reading.
                if (reinterpret_cast<std::intptr_t>(parameter) == 0) flags.aircraft_loaded = true;
                break;
            case xp::msg_airport_loaded:
                flags.airport_loaded = true;
                break;
            case xp::msg_release_planes:
                log("another plugin asked for the multiplayer aircraft; turn XP Corvane off (Plugins menu) to hand "
                    "them over");
                break;
            default:
                break;
        }
    });
}
