// The world itself: reset, bookkeeping, the flight-loop scheduler, and the host's log, path and
// identity functions.

#include "world.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace simhost {

// Holds the one shared world and host functions that act on it. Registering a flight loop puts an
// entry in flight_loops with its due time or frame count; run_frame advances the clock, calls the
// entries that are due and lets each return value set the next call. Wrong calls are noted in
// misuse instead of stopping the program. Construction goes through reset, so a new world and a
// reset one start alike, and the thread that does either becomes the main thread.
World::World() : main_thread(std::this_thread::get_id()) { reset(); }

World& world() {
    static World w;
    return w;
}

void World::reset(XPlaneVersion v) {
    version = v;
    // Everything is unregistered first, so a dataref the chosen version does not define stays
    // missing, while its record and handle live on.
    datarefs.unregister_all();
    define_default_datarefs(datarefs, v);
    frame = LocalFrame{};
    terrain = Terrain{};
    probes.clear();
    planes = Planes{};
    menus.clear();
    plugins_menu = new_handle();
    menus[plugins_menu] = Menu{plugins_menu, "Plugins", 0, -1, nullptr, nullptr, {}};
    windows.clear();
    screen = Screen{};
    objects.clear();
    instances.clear();
    flight_loops.clear();
    fms = Fms{};
    widgets.clear();
    keyboard_focus = 0;
    front_root = 0;
    plugin = PluginInfo{};
    system_path = "/XPlane/";
    // Built from system_path, and set after planes was replaced above, which would have wiped it.
    planes.user_acf_path = system_path + "Aircraft/Laminar Research/Cessna 172 SP/Cessna_172SP.acf";
    features.clear();
    now = 0.0;
    frame_counter = 0;
    flight_loop_calls = 0;
    log.clear();
    echo_log = false;
    // The hooks here and below are dropped as well, so whoever needs them sets them again after a
    // reset.
    on_log = nullptr;
    misuse.clear();
    on_misuse = nullptr;
    send_to_plugin = nullptr;
    drawing_window = 0;
    main_thread = std::this_thread::get_id();
    // Keeps every host function's object file in the link (see exported_functions).
    (void)exported_functions();
}

Handle World::new_handle() {
    // Never reused, even across resets, so a stale handle is always recognised.
    static Handle next = 0x10000;
    // The first handle is 0x10010 and the next 0x10020; 0 stays free to mean none.
    next += 0x10;
    return next;
}

// Only records the misuse; the host function goes on with its work.
void World::note_call(const char* function) {
    if (std::this_thread::get_id() != main_thread) note_misuse(std::string(function) + ": called off the main thread");
}

void World::note_misuse(std::string text) {
    std::lock_guard lock(mutex_);
    misuse.push_back(text);
    // Runs with mutex_ held, so the hook must not cause another note_misuse, which would lock it
    // again.
    if (on_misuse) on_misuse(text);
}

// ---------------------------------------------------------------------------------------------
// Flight loop

void World::run_frame(double t) {
    // Taken before now is overwritten; since_loop is the step between the two, and 0 in the first
    // frame.
    const double previous = now;
    const bool first = frame_counter == 0;
    now = t;
    ++frame_counter;
    // Callbacks may register or unregister others; walk by index and re-check each entry.
    for (std::size_t k = 0; k < flight_loops.size(); ++k) {
        FlightLoop& loop = flight_loops[k];
        if (!loop.active) continue;
        bool due;
        // A positive count means waiting by frames. After a return of -3 in frame 10 it runs 2, 1,
        // 0, and the callback is due in frame 13.
        if (loop.due_frames > 0) {
            due = --loop.due_frames == 0;
        } else {
            due = now >= loop.due_time;
        }
        if (!due) continue;
        // Copied out because a callback that registers another can reallocate flight_loops and
        // leave loop dangling.
        const FlightLoopFn fn = loop.fn;
        void* refcon = loop.refcon;
        const auto since_call = static_cast<float>(now - loop.last_call);
        const auto since_loop = static_cast<float>(first ? 0.0 : now - previous);
        loop.last_call = now;
        ++loop.calls;
        ++flight_loop_calls;
        const float next = fn(since_call, since_loop, frame_counter, refcon);
        // The entry may have moved or gone while the callback ran.
        FlightLoop* self = nullptr;
        // Found again by callback and refcon, a pair that registration keeps unique.
        for (auto& l : flight_loops)
            if (l.fn == fn && l.refcon == refcon) self = &l;
        if (self == nullptr) continue;
        // Tested first: NaN fails every comparison below, would land in the last branch and give a
        // due time that is never reached.
        if (std::isnan(next)) {
            note_misuse("flight loop returned NaN");
            self->active = false;
        } else if (next == 0.0f) {
            self->active = false;
        } else if (next < 0.0f) {
            // Rounded to whole frames, at least one: -2.6 waits 3 frames and -0.4 waits 1.
            self->due_frames = std::max(1, static_cast<int>(std::lround(-next)));
        } else {
            // A zero count sends the next frames to the time test. With now at 12.0, a return of
            // 0.5 is due in the first frame at 12.5 or later.
            self->due_frames = 0;
            self->due_time = now + next;
        }
    }
}

// Counts idle entries too: a callback that returned 0 stays in the list until it is unregistered.
int World::registered_flight_loops() const { return static_cast<int>(flight_loops.size()); }

}  // namespace simhost

using simhost::world;

namespace {

// Copies text into a host-provided buffer of `size` bytes, always NUL-terminated.
void copy_out(char* out, std::size_t size, const std::string& text) {
    if (out == nullptr || size == 0) return;
    // One byte is kept for the NUL, so a size of 256 takes at most 255 bytes of text.
    const std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

void schedule(simhost::FlightLoop& loop, float interval) {
    auto& w = world();
    loop.last_call = w.now;
    loop.due_frames = 0;
    loop.active = interval != 0.0f;
    if (interval < 0.0f) {
        loop.due_frames = std::max(1, static_cast<int>(std::lround(-interval)));
    } else {
        loop.due_time = w.now + interval;
    }
}

}  // namespace

extern "C" {

void XPLMDebugString(const char* text) {
    auto& w = world();
    w.note_call("XPLMDebugString");
    if (text == nullptr) {
        w.note_misuse("XPLMDebugString: null text");
        return;
    }
    w.log.emplace_back(text);
    if (w.echo_log) std::fputs(text, stderr);
    // The hook gets a reference into log, good until the next text is appended.
    if (w.on_log) w.on_log(w.log.back());
}

void XPLMEnableFeature(const char* feature, int enable) {
    auto& w = world();
    w.note_call("XPLMEnableFeature");
    if (feature != nullptr) w.features[feature] = enable != 0;
}

void XPLMGetSystemPath(char* out_path) {
    world().note_call("XPLMGetSystemPath");
    // The plug-in passes 1024 bytes; the simulator never writes more than 512.
    copy_out(out_path, 512, world().system_path);
}

int XPLMGetMyID(void) {
    world().note_call("XPLMGetMyID");
    return world().plugin.id;
}

void XPLMGetPluginInfo(int plugin, char* out_name, char* out_file_path, char* out_signature,
                       char* out_description) {
    auto& w = world();
    w.note_call("XPLMGetPluginInfo");
    // Stays blank for an unknown id, so the buffers come back as empty strings.
    simhost::PluginInfo info;
    if (plugin == w.plugin.id) {
        info = w.plugin;
    } else {
        w.note_misuse("XPLMGetPluginInfo: unknown plug-in id " + std::to_string(plugin));
    }
    copy_out(out_name, 256, info.name);
    copy_out(out_file_path, 512, info.file_path);
    copy_out(out_signature, 256, info.signature);
    copy_out(out_description, 256, info.description);
}

void XPLMRegisterFlightLoopCallback(simhost::FlightLoopFn callback, float interval, void* refcon) {
    auto& w = world();
    w.note_call("XPLMRegisterFlightLoopCallback");
    if (callback == nullptr) {
        w.note_misuse("XPLMRegisterFlightLoopCallback: null callback");
        return;
    }
    for (auto& loop : w.flight_loops) {
        // The same pair is rescheduled in place, so no callback is held twice with one refcon.
        if (loop.fn == callback && loop.refcon == refcon) {
            schedule(loop, interval);
            return;
        }
    }
    simhost::FlightLoop loop;
    loop.fn = callback;
    loop.refcon = refcon;
    schedule(loop, interval);
    w.flight_loops.push_back(loop);
}

void XPLMUnregisterFlightLoopCallback(simhost::FlightLoopFn callback, void* refcon) {
    auto& w = world();
    w.note_call("XPLMUnregisterFlightLoopCallback");
    for (auto it = w.flight_loops.begin(); it != w.flight_loops.end(); ++it) {
        if (it->fn == callback && it->refcon == refcon) {
            w.flight_loops.erase(it);
            return;
        }
    }
    w.note_misuse("XPLMUnregisterFlightLoopCallback: callback not registered");
}

}  // extern "C"

namespace simhost {

const std::vector<ExportedFunction>& exported_functions() {
// Makes name and address from one token, so they cannot disagree. A new host function has to be
// listed below to be seen by checks that use this table.
#define SIMHOST_FN(name) ExportedFunction{#name, reinterpret_cast<void*>(&name)}
    static const std::vector<ExportedFunction> table = {
        SIMHOST_FN(XPLMDebugString),
        SIMHOST_FN(XPLMEnableFeature),
        SIMHOST_FN(XPLMGetSystemPath),
        SIMHOST_FN(XPLMGetMyID),
        SIMHOST_FN(XPLMGetPluginInfo),
        SIMHOST_FN(XPLMFindDataRef),
        SIMHOST_FN(XPLMGetDatai),
        SIMHOST_FN(XPLMSetDatai),
        SIMHOST_FN(XPLMGetDataf),
        SIMHOST_FN(XPLMSetDataf),
        SIMHOST_FN(XPLMGetDatad),
        SIMHOST_FN(XPLMSetDatad),
        SIMHOST_FN(XPLMGetDatavi),
        SIMHOST_FN(XPLMSetDatavi),
        SIMHOST_FN(XPLMGetDatavf),
        SIMHOST_FN(XPLMGetDatab),
        SIMHOST_FN(XPLMSetDatavf),
        SIMHOST_FN(XPLMSetDatab),
        SIMHOST_FN(XPLMRegisterFlightLoopCallback),
        SIMHOST_FN(XPLMUnregisterFlightLoopCallback),
        SIMHOST_FN(XPLMWorldToLocal),
        SIMHOST_FN(XPLMLocalToWorld),
        SIMHOST_FN(XPLMLoadObject),
        SIMHOST_FN(XPLMUnloadObject),
        SIMHOST_FN(XPLMCreateInstance),
        SIMHOST_FN(XPLMDestroyInstance),
        SIMHOST_FN(XPLMInstanceSetPosition),
        SIMHOST_FN(XPLMCreateProbe),
        SIMHOST_FN(XPLMDestroyProbe),
        SIMHOST_FN(XPLMProbeTerrainXYZ),
        SIMHOST_FN(XPLMAcquirePlanes),
        SIMHOST_FN(XPLMReleasePlanes),
        SIMHOST_FN(XPLMSetActiveAircraftCount),
        SIMHOST_FN(XPLMSetAircraftModel),
        SIMHOST_FN(XPLMDisableAIForPlane),
        SIMHOST_FN(XPLMGetNthAircraftModel),
        SIMHOST_FN(XPLMFindPluginsMenu),
        SIMHOST_FN(XPLMCreateMenu),
        SIMHOST_FN(XPLMDestroyMenu),
        SIMHOST_FN(XPLMAppendMenuItem),
        SIMHOST_FN(XPLMAppendMenuSeparator),
        SIMHOST_FN(XPLMSetMenuItemName),
        SIMHOST_FN(XPLMCheckMenuItem),
        SIMHOST_FN(XPLMEnableMenuItem),
        SIMHOST_FN(XPLMCreateWindowEx),
        SIMHOST_FN(XPLMDestroyWindow),
        SIMHOST_FN(XPLMSetWindowIsVisible),
        SIMHOST_FN(XPLMGetWindowGeometry),
        SIMHOST_FN(XPLMSetWindowGeometry),
        SIMHOST_FN(XPLMGetScreenBoundsGlobal),
        SIMHOST_FN(XPLMGetScreenSize),
        SIMHOST_FN(XPLMDrawTranslucentDarkBox),
        SIMHOST_FN(XPLMDrawString),
        SIMHOST_FN(XPLMCountFMSEntries),
        SIMHOST_FN(XPLMGetFMSEntryInfo),
        SIMHOST_FN(XPLMCountFMSFlightPlanEntries),
        SIMHOST_FN(XPLMGetFMSFlightPlanEntryInfo),
        SIMHOST_FN(simhost_widget_bridge),
    };
#undef SIMHOST_FN
    return table;
}

}  // namespace simhost
