// A small plug-in that drives the simulated host the way the real plug-in does: it binds every
// host function by name at start (all or nothing), logs, builds a menu and a window, takes the
// multiplayer aircraft and flies plane 1 a little ahead of the user, probes the terrain.
//
// Settings, one "key = value" a line in xp-corvane.ini beside it:
//   fail_start = 1   XPluginStart logs a line and returns 0
//   planes = 0       never asks for the multiplayer aircraft

#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <numbers>
#include <string>

#include "../xplm_abi.h"

// The entry points at the end share one heap-allocated State with the host callbacks through the
// pointer state, which is null whenever the plug-in is not started. XPluginStart binds the host,
// reads the settings and creates menu, window and probe; XPluginEnable registers the flight loop,
// which does the work of each frame. XPluginDisable undoes what enabling and the flight loop took,
// and XPluginStop destroys the rest, so the host has to call them in that order. The bound host
// functions live outside State and survive a stop, ready for the next start.
#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The list is expanded twice, once into the fields of Host and once into the lookups in bind_host,
// so the two can't drift apart. A name added here also needs a declaration in xplm_abi.h.
#define HOST_FUNCTIONS(X)                                                                                           \
    X(XPLMDebugString) X(XPLMEnableFeature) X(XPLMGetSystemPath) X(XPLMGetMyID) X(XPLMGetPluginInfo)               \
    X(XPLMFindDataRef) X(XPLMGetDatai) X(XPLMSetDatai) X(XPLMGetDataf) X(XPLMSetDataf) X(XPLMGetDatad)             \
    X(XPLMSetDatad) X(XPLMGetDatavi) X(XPLMSetDatavi) X(XPLMGetDatavf) X(XPLMGetDatab) X(XPLMSetDatavf)            \
    X(XPLMSetDatab)                                                                                                \
    X(XPLMRegisterFlightLoopCallback) X(XPLMUnregisterFlightLoopCallback) X(XPLMWorldToLocal) X(XPLMLocalToWorld) \
    X(XPLMLoadObject) X(XPLMUnloadObject) X(XPLMCreateInstance) X(XPLMDestroyInstance)                            \
    X(XPLMInstanceSetPosition) X(XPLMCreateProbe) X(XPLMDestroyProbe) X(XPLMProbeTerrainXYZ) X(XPLMAcquirePlanes)  \
    X(XPLMReleasePlanes) X(XPLMSetActiveAircraftCount) X(XPLMSetAircraftModel) X(XPLMDisableAIForPlane)           \
    X(XPLMGetNthAircraftModel) X(XPLMFindPluginsMenu) X(XPLMCreateMenu) X(XPLMDestroyMenu) X(XPLMAppendMenuItem)   \
    X(XPLMAppendMenuSeparator) X(XPLMSetMenuItemName) X(XPLMCheckMenuItem) X(XPLMEnableMenuItem)                  \
    X(XPLMCreateWindowEx) X(XPLMDestroyWindow) X(XPLMSetWindowIsVisible) X(XPLMGetWindowGeometry)                 \
    X(XPLMSetWindowGeometry) X(XPLMGetScreenBoundsGlobal) X(XPLMGetScreenSize) X(XPLMDrawTranslucentDarkBox)      \
    X(XPLMDrawString)

// decltype takes the pointer type from the declaration without using the function, so the plug-in
// gets no link-time reference to it. The leading :: is needed because the field has the same name.
struct Host {
#define FIELD(name) decltype(&::name) name = nullptr;
    HOST_FUNCTIONS(FIELD)
#undef FIELD
};

Host host;
bool bound = false;

// Fills a local Host and copies it to the global one only when every lookup has succeeded. A
// failure therefore leaves host and bound untouched, and a later start tries again from the
// beginning.
bool bind_host() {
    if (bound) return true;
    Host h;
// The return inside the macro leaves bind_host itself at the first name that dlsym can't find.
#define BIND(name)                                                                   \
    h.name = reinterpret_cast<decltype(&::name)>(dlsym(RTLD_DEFAULT, #name)); \
    if (h.name == nullptr) return false;
    HOST_FUNCTIONS(BIND)
#undef BIND
    host = h;
    bound = true;
    return true;
}

// Needs a bound host but no State, so it also works after state has been set to null.
void log(const std::string& text) { host.XPLMDebugString(("Simhost Test: " + text + "\n").c_str()); }

struct State {
    std::map<std::string, std::string> settings;
    void* menu = nullptr;
    int toggle_item = -1;
    bool toggled = false;
    void* window = nullptr;
    void* probe = nullptr;
    // At most one of these two flags is true. planes_waiting is set when the host refuses the
    // aircraft and stops the flight loop from asking again every frame.
    bool planes_held = false;
    bool planes_waiting = false;
    int frames = 0;
    void* lat = nullptr;
    void* lon = nullptr;
    void* elev = nullptr;
    void* psi = nullptr;
    void* planepath = nullptr;
};

State* state = nullptr;

std::map<std::string, std::string> read_settings() {
    char path[1024] = {};
    host.XPLMGetPluginInfo(host.XPLMGetMyID(), nullptr, path, nullptr, nullptr);
    std::string folder(path);
    folder = folder.substr(0, folder.find_last_of('/'));
    // The binary may sit in a "64" subfolder: "/a/XP Corvane/64/lin.xpl" becomes "/a/XP
    // Corvane/64" and then "/a/XP Corvane", where the settings file is looked for. If that file
    // can't be opened, the loop reads nothing and the map stays empty.
    if (folder.size() >= 3 && folder.compare(folder.size() - 3, 3, "/64") == 0) folder.resize(folder.size() - 3);
    std::map<std::string, std::string> out;
    std::ifstream in(folder + "/xp-corvane.ini");
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        // Reading line[0] is fine here because a line in which '=' was found can't be empty.
        if (eq == std::string::npos || line[0] == '#') continue;
        auto trim = [](std::string s) {
            s.erase(0, s.find_first_not_of(" \t"));
            // The '\r' comes from files with Windows line ends. For a blank string
            // find_last_not_of returns npos, and npos + 1 wraps to 0, so everything is erased.
            s.erase(s.find_last_not_of(" \t\r") + 1);
            return s;
        };
        // A key given twice keeps its last value.
        out[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    return out;
}

// The item reference isn't a real pointer but a small number given when the item was appended: 1
// says hello, 2 toggles. Other numbers do nothing.
void menu_handler(void*, void* item_ref) {
    if (state == nullptr) return;
    const auto command = reinterpret_cast<std::intptr_t>(item_ref);
    if (command == 1) log("hello from the menu");
    if (command == 2) {
        state->toggled = !state->toggled;
        // The host's check states are 2 for checked and 1 for unchecked.
        host.XPLMCheckMenuItem(state->menu, state->toggle_item, state->toggled ? 2 : 1);
    }
}

void draw_window(void* window, void*) {
    if (state == nullptr) return;
    int left = 0, top = 0, right = 0, bottom = 0;
    host.XPLMGetWindowGeometry(window, &left, &top, &right, &bottom);
    host.XPLMDrawTranslucentDarkBox(left, top, right, bottom);
    float gold[3] = {1.0f, 0.85f, 0.3f};
    const std::string text = "frames " + std::to_string(state->frames);
    // Window coordinates grow upwards, so the text goes below the top edge by subtracting: with
    // the initial geometry it is drawn at 18, 1025.
    host.XPLMDrawString(gold, left + 8, top - 15, text.c_str(), nullptr, 0);
}

int no_click(void*, int, int, int, void*) { return 0; }
void no_key(void*, char, int, char, void*, int) {}
int no_cursor(void*, int, int, void*) { return 0; }
int no_wheel(void*, int, int, int, int, void*) { return 0; }

// Only clears the flag; the next flight loop call then asks for the aircraft again.
void planes_available(void*) {
    if (state != nullptr) state->planes_waiting = false;
    log("planes available");
}

// Plane 1 flies 500 m north of the user and 100 m above, on the same true heading.
void fly_plane_one() {
    const double lat = host.XPLMGetDatad(state->lat), lon = host.XPLMGetDatad(state->lon);
    const double elev = host.XPLMGetDatad(state->elev);
    double x = 0, y = 0, z = 0, nx = 0, ny = 0, nz = 0;
    // One degree of latitude is 111194.93 m here, so 500 m north is about 0.0045 degrees.
    host.XPLMWorldToLocal(lat + 500.0 / 111194.93, lon, elev + 100.0, &x, &y, &z);
    // A second point 0.01 degrees further north shows which way true north runs in local
    // coordinates, where x points east and z south. The angle between the two norths is added to
    // the user's true heading to get plane 1's local one.
    host.XPLMWorldToLocal(lat + 500.0 / 111194.93 + 0.01, lon, elev + 100.0, &nx, &ny, &nz);
    const double north_offset = std::atan2(nx - x, -(nz - z)) * 180.0 / std::numbers::pi;
    host.XPLMSetDatad(host.XPLMFindDataRef("sim/multiplayer/position/plane1_x"), x);
    host.XPLMSetDatad(host.XPLMFindDataRef("sim/multiplayer/position/plane1_y"), y);
    host.XPLMSetDatad(host.XPLMFindDataRef("sim/multiplayer/position/plane1_z"), z);
    const float psi = host.XPLMGetDataf(state->psi) + static_cast<float>(north_offset);
    host.XPLMSetDataf(host.XPLMFindDataRef("sim/multiplayer/position/plane1_psi"), psi);
}

float flight_loop(float, float, int, void*) {
    if (state == nullptr) return 0.0f;
    ++state->frames;
    if (state->frames == 1) log("flight loop running");
    // Without a planes setting the lookup yields something other than "0", so the aircraft are
    // asked for by default.
    if (!state->planes_held && !state->planes_waiting && state->settings["planes"] != "0") {
        if (host.XPLMAcquirePlanes(nullptr, planes_available, nullptr) != 0) {
            state->planes_held = true;
            // The count includes the user's aircraft, so 2 makes plane 1 active.
            host.XPLMSetActiveAircraftCount(2);
            char name[256] = {}, path[1024] = {};
            // Plane 1 gets the model of the user's own aircraft, which has index 0.
            host.XPLMGetNthAircraftModel(0, name, path);
            host.XPLMSetAircraftModel(1, path);
            // With its AI left on, the simulator would steer plane 1 against the positions written
            // by fly_plane_one.
            host.XPLMDisableAIForPlane(1);
            int one = 1;
            // Writes a single element at offset 1, the one for plane 1.
            if (state->planepath) host.XPLMSetDatavi(state->planepath, &one, 1, 1);
            log("took the planes");
        } else {
            state->planes_waiting = true;
            log("planes busy");
        }
    }
    if (state->planes_held) fly_plane_one();
    // True on frames 1, 21, 41 and so on, which keeps the log short.
    if (state->frames % 20 == 1 && state->probe != nullptr) {
        simhost::ProbeRecord r{};
        r.struct_size = sizeof r;
        double x = host.XPLMGetDatad(host.XPLMFindDataRef("sim/flightmodel/position/local_x"));
        double y = host.XPLMGetDatad(host.XPLMFindDataRef("sim/flightmodel/position/local_y"));
        double z = host.XPLMGetDatad(host.XPLMFindDataRef("sim/flightmodel/position/local_z"));
        const int hit = host.XPLMProbeTerrainXYZ(state->probe, static_cast<float>(x), static_cast<float>(y),
                                                 static_cast<float>(z), &r);
        if (hit == 0) {
            // The cast drops the fraction, so a height of 0.9 is logged as 0.
            log("terrain " + std::to_string(static_cast<int>(r.location_y)));
        } else {
            log("probe result " + std::to_string(hit));
        }
    }
    // A negative interval counts frames: -1 asks for a call on the next one, while 0 would end the
    // calls.
    return -1.0f;
}

}  // namespace

PLUGIN_EXPORT int XPluginStart(char* name, char* signature, char* description) {
    std::snprintf(name, 256, "Simhost Test");
    std::snprintf(signature, 256, "corvane.simhost.test");
    std::snprintf(description, 256, "Exercises the simulated host.");
    if (!bind_host()) return 0;  // nothing can be logged without the host
    // Has to come before read_settings, which splits the plug-in's path at '/'.
    host.XPLMEnableFeature("XPLM_USE_NATIVE_PATHS", 1);
    state = new State;
    state->settings = read_settings();
    if (state->settings["fail_start"] == "1") {
        log("failing start on request");
        delete state;
        // Nothing but State exists yet, so deleting it is the whole clean-up, and the null pointer
        // turns the other entry points into no-ops.
        state = nullptr;
        return 0;
    }
    state->lat = host.XPLMFindDataRef("sim/flightmodel/position/latitude");
    state->lon = host.XPLMFindDataRef("sim/flightmodel/position/longitude");
    state->elev = host.XPLMFindDataRef("sim/flightmodel/position/elevation");
    state->psi = host.XPLMFindDataRef("sim/flightmodel/position/true_psi");
    state->planepath = host.XPLMFindDataRef("sim/operation/override/override_planepath");

    void* plugins = host.XPLMFindPluginsMenu();
    // A submenu hangs on an item of its parent, so the item is appended first and its index passed
    // on.
    const int item = host.XPLMAppendMenuItem(plugins, "Simhost Test", nullptr, 0);
    state->menu = host.XPLMCreateMenu("Simhost Test", plugins, item, menu_handler, nullptr);
    host.XPLMAppendMenuItem(state->menu, "Say hello", reinterpret_cast<void*>(std::intptr_t{1}), 0);
    state->toggle_item = host.XPLMAppendMenuItem(state->menu, "Toggle", reinterpret_cast<void*>(std::intptr_t{2}), 0);
    host.XPLMCheckMenuItem(state->menu, state->toggle_item, 1);
    host.XPLMAppendMenuSeparator(state->menu);
    const int disabled = host.XPLMAppendMenuItem(state->menu, "Disabled item", reinterpret_cast<void*>(std::intptr_t{3}), 0);
    host.XPLMEnableMenuItem(state->menu, disabled, 0);

    simhost::WindowCreationRecord rec{};
    rec.struct_size = sizeof rec;
    rec.left = 10;
    // Top is above bottom: the window is 256 wide and 40 high.
    rec.top = 1040;
    rec.right = 266;
    rec.bottom = 1000;
    rec.visible = 1;
    rec.draw = draw_window;
    rec.click = no_click;
    rec.key = no_key;
    rec.cursor = no_cursor;
    rec.wheel = no_wheel;
    rec.layer = 1;
    rec.right_click = no_click;
    state->window = host.XPLMCreateWindowEx(&rec);
    state->probe = host.XPLMCreateProbe(0);

    char folder[1024] = {};
    host.XPLMGetSystemPath(folder);
    log(std::string("started in ") + folder);
    return 1;
}

PLUGIN_EXPORT int XPluginEnable(void) {
    if (state == nullptr) return 1;
    host.XPLMRegisterFlightLoopCallback(flight_loop, -1.0f, nullptr);
    log("enabled");
    return 1;
}

PLUGIN_EXPORT void XPluginDisable(void) {
    if (state == nullptr) return;
    host.XPLMUnregisterFlightLoopCallback(flight_loop, nullptr);
    if (state->planes_held) {
        host.XPLMReleasePlanes();
        state->planes_held = false;
    }
    // If the aircraft never became available, a stale flag would keep the plug-in from asking
    // after it is enabled again.
    state->planes_waiting = false;
    log("disabled");
}

// Does not unregister the flight loop; that is left to XPluginDisable.
PLUGIN_EXPORT void XPluginStop(void) {
    if (state == nullptr) return;
    host.XPLMDestroyWindow(state->window);
    host.XPLMDestroyMenu(state->menu);
    host.XPLMDestroyProbe(state->probe);
    log("stopped");
    delete state;
    state = nullptr;
}

PLUGIN_EXPORT void XPluginReceiveMessage(int from, int message, void* param) {
    if (state == nullptr) return;
    log("message " + std::to_string(message) + " from " + std::to_string(from) + " param " +
        std::to_string(reinterpret_cast<std::intptr_t>(param)));
}
