// The 19 multiplayer aircraft and the user's aircraft model, shared with a pretend second plug-in.

#include <algorithm>
#include <cstring>

#include "world.h"

namespace simhost {

// True only when the planes were free and are granted at once. False can still end in a handover:
// if the plug-in releases them while handling the message, the holder is already `other` on
// return.
bool World::other_plugin_takes_planes() {
    if (planes.holder == PlanesHolder::none) {
        planes.holder = PlanesHolder::other;
        return true;
    }
    if (planes.holder == PlanesHolder::plugin) {
        // The simulator asks the holder to let go; the plug-in decides.
        planes.other_waiting = true;
        // The waiting flag is set before the message goes out, because XPLMReleasePlanes reads it
        // and may be called from inside the handler.
        if (send_to_plugin) send_to_plugin(msg_release_planes, 0);
    }
    return false;
}

// Also withdraws a request that is still waiting, even when the other plug-in never got the
// planes.
void World::other_plugin_releases_planes() {
    planes.other_waiting = false;
    if (planes.holder != PlanesHolder::other) return;
    planes.holder = PlanesHolder::none;
    if (planes.pending_callback != nullptr) {
        const PlanesAvailableFn cb = planes.pending_callback;
        void* refcon = planes.pending_refcon;
        // The request is cleared and the holder set to none before the call, so the callback can
        // acquire the planes itself or leave a new request without it being wiped afterwards. The
        // callback is not handed the planes; it has to ask for them.
        planes.pending_callback = nullptr;
        planes.pending_refcon = nullptr;
        ++planes.callbacks_fired;
        cb(refcon);
    }
}

// A path without a slash is returned whole, and one ending in a slash gives an empty name.
std::string World::user_acf_file_name() const {
    const auto slash = planes.user_acf_path.find_last_of('/');
    return slash == std::string::npos ? planes.user_acf_path : planes.user_acf_path.substr(slash + 1);
}

}  // namespace simhost

using simhost::PlanesHolder;
using simhost::world;

namespace {

// Index 0 is the user's aircraft and is refused here, so a caller that allows it must handle it
// first.
bool plane_index_ok(int index, const char* function) {
    if (index >= 1 && index <= simhost::Planes::count) return true;
    world().note_misuse(std::string(function) + ": plane index " + std::to_string(index) + " out of range");
    return false;
}

// Needs a size of at least 1, since size - 1 would otherwise wrap around. Longer text is cut: 256
// bytes hold 255 characters and the terminator.
void copy_out(char* out, std::size_t size, const std::string& text) {
    if (out == nullptr) return;
    const std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

}  // namespace

extern "C" {

int XPLMAcquirePlanes(char** aircraft_paths, simhost::PlanesAvailableFn callback, void* refcon) {
    auto& w = world();
    w.note_call("XPLMAcquirePlanes");
    auto& p = w.planes;
    // Only the latest request is kept, and the paths passed with a refused one are not stored.
    if (p.holder == PlanesHolder::other) {
        // Remembered and called once, when the other plug-in lets go.
        p.pending_callback = callback;
        p.pending_refcon = refcon;
        return 0;
    }
    p.holder = PlanesHolder::plugin;
    if (aircraft_paths != nullptr) {
        // The list ends at a null entry or after Planes::count paths. Path k goes to slot k + 1,
        // as slot 0 stands for the user's aircraft.
        for (int k = 0; k < simhost::Planes::count && aircraft_paths[k] != nullptr; ++k)
            p.models[static_cast<std::size_t>(k + 1)] = aircraft_paths[k];
    }
    return 1;
}

void XPLMReleasePlanes(void) {
    auto& w = world();
    w.note_call("XPLMReleasePlanes");
    auto& p = w.planes;
    if (p.holder != PlanesHolder::plugin) {
        w.note_misuse("XPLMReleasePlanes: the planes are not held by the plug-in");
        return;
    }
    if (w.tcas_overridden()) {
        // The override belongs to the holder: it is to be turned off before the planes go back.
        w.note_misuse("XPLMReleasePlanes: released with override_TCAS still on");
        w.datarefs.set_int("sim/operation/override/override_TCAS", 0);
    }
    p.holder = PlanesHolder::none;
    // A count of 1 leaves just the user's aircraft.
    p.active_count = 1;
    p.ai_disabled.fill(false);
    // A waiting plug-in gets the planes directly, with no moment in which they are free.
    if (p.other_waiting) {
        p.other_waiting = false;
        p.holder = PlanesHolder::other;
    }
}

void XPLMSetActiveAircraftCount(int count) {
    auto& w = world();
    w.note_call("XPLMSetActiveAircraftCount");
    if (w.planes.holder != PlanesHolder::plugin) {
        // The simulator ignores this from a plug-in that does not hold the planes.
        w.note_misuse("XPLMSetActiveAircraftCount: the planes are not held by the plug-in");
        return;
    }
    // With the TCAS override the count covers up to 63 targets beside the user's aircraft.
    const int most = w.tcas_overridden() ? simhost::tcas_slots : simhost::Planes::count + 1;
    // Zero and negative counts become 1, because the user's aircraft is always included.
    w.planes.active_count = std::clamp(count, 1, most);
}

void XPLMSetAircraftModel(int index, const char* path) {
    auto& w = world();
    w.note_call("XPLMSetAircraftModel");
    if (!plane_index_ok(index, "XPLMSetAircraftModel")) return;
    if (path == nullptr) {
        w.note_misuse("XPLMSetAircraftModel: null path");
        return;
    }
    w.planes.models[static_cast<std::size_t>(index)] = path;
}

void XPLMDisableAIForPlane(int index) {
    auto& w = world();
    w.note_call("XPLMDisableAIForPlane");
    if (plane_index_ok(index, "XPLMDisableAIForPlane")) w.planes.ai_disabled[static_cast<std::size_t>(index)] = true;
}

// The buffers must hold 256 and 512 bytes; either may be null. After a bad index both receive an
// empty string.
void XPLMGetNthAircraftModel(int index, char* out_file_name, char* out_path) {
    auto& w = world();
    w.note_call("XPLMGetNthAircraftModel");
    std::string path;
    if (index == 0) {
        path = w.planes.user_acf_path;
    } else if (plane_index_ok(index, "XPLMGetNthAircraftModel")) {
        path = w.planes.models[static_cast<std::size_t>(index)];
    }
    const auto slash = path.find_last_of('/');
    copy_out(out_file_name, 256, slash == std::string::npos ? path : path.substr(slash + 1));
    copy_out(out_path, 512, path);
}

}  // extern "C"
