#pragma once

// Helpers for talking to the host: the log, datarefs, the plug-in's paths and the optional
// flight-plan functions. Main thread only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "xplm/host_api.h"

namespace corvane {

// A NUL-terminated copy for the host. NUL bytes inside the text would cut it short, so they
// become U+FFFD and the whole text always arrives.
std::string to_host_text(std::string_view text);

// One line in the simulator's log: "XP Corvane: {text}\n".
void log(std::string_view text);

// Writes the lines that background threads queued, in order.
void write_pending_log();

// Dataref access; a null handle reads as 0 or empty and is never written.
xp::DataRef find_dataref(const char* name);
float get_float(xp::DataRef ref);
int get_int(xp::DataRef ref);
double get_double(xp::DataRef ref);
// A byte-array dataref as text: at most max_len bytes, up to the first NUL, UTF-8 repaired, trimmed.
std::string get_text(xp::DataRef ref, int max_len);
// An array dataref from offset 0 into `out`, zero-filled; nothing read when the handle is null.
void get_floats(xp::DataRef ref, std::span<float> out);
// Array writes from element `offset` on (bytes for a byte array).
void set_floats(xp::DataRef ref, std::span<const float> values, int offset = 0);
void set_ints(xp::DataRef ref, std::span<const int> values, int offset = 0);
void set_bytes(xp::DataRef ref, std::span<const std::uint8_t> bytes, int offset = 0);
void set_int(xp::DataRef ref, int value);
void set_float(xp::DataRef ref, float value);
void set_double(xp::DataRef ref, double value);

// A geodetic point in the simulator's local frame.
struct LocalPosition {
    double x, y, z;      // m: +x east, +y up, -z north at the reference point
    float north_offset;  // degrees from local -z to true north, towards +x
};
LocalPosition local_position(double lat, double lon, double elev);
// The local x, y, z alone, in one host call (north offset 0).
LocalPosition local_point(double lat, double lon, double elev);
// The north offset at a point whose local position `at` is already known: one host call more.
float north_offset_at(double lat, double lon, double elev, const LocalPosition& at);

// The terrain's height in the local frame (m, +y up) under the point (x, y, z), as the Y probe
// finds it; none when there is no probe or it finds no terrain.
std::optional<double> terrain_height(xp::ProbeRef probe, double x, double y, double z);

// The X-Plane folder, as the host gives it.
std::string system_folder();
// The plug-in's own file.
std::string plugin_path();
// The folder that holds the plug-in's data: the plug-in file's folder, or its parent when that
// folder is named "64".
std::filesystem::path plugin_folder();

// The optional flight-plan functions; each pair is present only when both of its functions are.
struct FmsApi {
    int (*count_entries)() = nullptr;
    void (*get_entry_info)(int, xp::NavType*, char*, xp::NavRef*, int*, float*, float*) = nullptr;
    int (*count_plan_entries)(xp::FlightPlan) = nullptr;
    void (*get_plan_entry_info)(xp::FlightPlan, int, xp::NavType*, char*, xp::NavRef*, int*, float*, float*) = nullptr;
};
// Looked up by name on the first call, then kept for the process.
const FmsApi& fms_api();
// The lookup itself, from any symbol source.
FmsApi find_fms(SymbolLookup lookup);

// (left, top) of a window of this size in the middle of the screen.
std::pair<int, int> centred_window_origin(int width, int height);

}  // namespace corvane
