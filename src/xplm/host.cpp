/*
 * Wraps the simulator's C functions in calls that take and return C++ types. The required
 * functions are reached through host_api(), which throws until the table is bound, while the
 * flight-plan pairs are looked up separately because they may be absent. Dataref reads and writes
 * test the handle before touching the table, so a null one makes no host call. Text that the host
 * writes into fixed buffers comes back through buffer_text, which bounds and repairs it.
 */
#include "xplm/host.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "base/dynamic_library.h"
#include "base/file_name.h"
#include "base/log_queue.h"
#include "base/text.h"

namespace corvane {
namespace {

// The path calls pass the host no buffer size, so a path and its NUL must fit in this many bytes.
constexpr int path_buffer_size = 1024;

// Text up to the first NUL of a zeroed host buffer, with invalid UTF-8 replaced.
std::string buffer_text(const char* buffer, std::size_t size) {
    return repair_utf8(std::string_view(buffer, strnlen(buffer, size)));
}

}  // namespace

std::string to_host_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\0') {
            out += "\xEF\xBF\xBD";
        } else {
            out += c;
        }
    }
    return out;
}

void log(std::string_view text) {
    // Much of what is logged came from other pilots, the relay or files: a line feed or an escape
    // sequence in it must not forge or garble lines.
    std::string line = "XP Corvane: ";
    line += printable_text(text);
    line += '\n';
    host_api().XPLMDebugString(line.c_str());
}

void write_pending_log() {
    for (const std::string& line : take_pending_log()) log(line);
}

xp::DataRef find_dataref(const char* name) { return host_api().XPLMFindDataRef(name); }

float get_float(xp::DataRef ref) { return ref ? host_api().XPLMGetDataf(ref) : 0.0f; }

int get_int(xp::DataRef ref) { return ref ? host_api().XPLMGetDatai(ref) : 0; }

double get_double(xp::DataRef ref) { return ref ? host_api().XPLMGetDatad(ref) : 0.0; }

std::string get_text(xp::DataRef ref, int max_len) {
    if (!ref || max_len <= 0) return {};
    std::vector<char> buffer(static_cast<std::size_t>(max_len), '\0');
    // The returned count is held to the buffer's range before it becomes a size: with max_len 40,
    // a result of 500 becomes 40 and -1 becomes 0 instead of a huge unsigned value.
    const int count = std::clamp(host_api().XPLMGetDatab(ref, buffer.data(), 0, max_len), 0, max_len);
    const std::string text = buffer_text(buffer.data(), static_cast<std::size_t>(count));
    return std::string(trim(text));
}

void get_floats(xp::DataRef ref, std::span<float> out) {
    // Zeroing first means that elements the host does not fill, as when its array is shorter than
    // `out`, read as 0 and not as old values.
    std::fill(out.begin(), out.end(), 0.0f);
    if (ref) host_api().XPLMGetDatavf(ref, out.data(), 0, static_cast<int>(out.size()));
}

void set_int(xp::DataRef ref, int value) {
    if (ref) host_api().XPLMSetDatai(ref, value);
}

void set_float(xp::DataRef ref, float value) {
    if (ref) host_api().XPLMSetDataf(ref, value);
}

void set_double(xp::DataRef ref, double value) {
    if (ref) host_api().XPLMSetDatad(ref, value);
}

// The host's array writes take a non-const pointer but only read through it.
void set_floats(xp::DataRef ref, std::span<const float> values, int offset) {
    if (ref) host_api().XPLMSetDatavf(ref, const_cast<float*>(values.data()), offset, static_cast<int>(values.size()));
}

void set_ints(xp::DataRef ref, std::span<const int> values, int offset) {
    if (ref) host_api().XPLMSetDatavi(ref, const_cast<int*>(values.data()), offset, static_cast<int>(values.size()));
}

void set_bytes(xp::DataRef ref, std::span<const std::uint8_t> bytes, int offset) {
    if (ref) host_api().XPLMSetDatab(ref, const_cast<std::uint8_t*>(bytes.data()), offset, static_cast<int>(bytes.size()));
}

// Costs two host calls, one for the point and one for its northern neighbour; local_point alone is
// enough where the heading does not matter.
LocalPosition local_position(double lat, double lon, double elev) {
    LocalPosition at = local_point(lat, lon, elev);
    at.north_offset = north_offset_at(lat, lon, elev, at);
    return at;
}

LocalPosition local_point(double lat, double lon, double elev) {
    LocalPosition at{};
    host_api().XPLMWorldToLocal(lat, lon, elev, &at.x, &at.y, &at.z);
    return at;
}

float north_offset_at(double lat, double lon, double elev, const LocalPosition& at) {
    // A point a little further north shows which way north runs here.
    double nx = 0, ny = 0, nz = 0;
    host_api().XPLMWorldToLocal(lat + 0.01, lon, elev, &nx, &ny, &nz);
    // Local north is -z, so the z difference is negated and the angle grows towards +x. A
    // neighbour 1000 m along +x and 1000 m along -z gives atan2(1000, 1000), or 45 degrees.
    return static_cast<float>(std::atan2(nx - at.x, -(nz - at.z)) * 180.0 / std::numbers::pi);
}

std::optional<double> terrain_height(xp::ProbeRef probe, double x, double y, double z) {
    if (!probe) return std::nullopt;
    xp::ProbeRecord found{};
    // The host reads the size from the record to know its layout, so it must be set before the
    // probe call.
    found.struct_size = sizeof found;
    if (host_api().XPLMProbeTerrainXYZ(probe, static_cast<float>(x), static_cast<float>(y), static_cast<float>(z),
                                       &found) != xp::probe_hit) {
        return std::nullopt;
    }
    return static_cast<double>(found.location_y);
}

std::string system_folder() {
    char buffer[path_buffer_size] = {};
    host_api().XPLMGetSystemPath(buffer);
    return buffer_text(buffer, sizeof buffer);
}

std::string plugin_path() {
    char buffer[path_buffer_size] = {};
    const HostApi& host = host_api();
    // Only the file path is wanted; the null arguments skip the name, signature and description.
    host.XPLMGetPluginInfo(host.XPLMGetMyID(), nullptr, buffer, nullptr, nullptr);
    return buffer_text(buffer, sizeof buffer);
}

std::filesystem::path plugin_folder() {
    std::filesystem::path folder = path_from_utf8(plugin_path()).parent_path();
    // For example, a plug-in file in demo/64 gives demo, while one in demo/win_x64 gives
    // demo/win_x64. Only a single level is removed.
    if (folder.filename() == "64") folder = folder.parent_path();
    return folder;
}

FmsApi find_fms(SymbolLookup lookup) {
    FmsApi api;
    void* count = lookup("XPLMCountFMSEntries");
    void* info = lookup("XPLMGetFMSEntryInfo");
    // A pair is stored whole or left null, so testing one pointer of a pair is enough before
    // calling either function.
    if (count && info) {
        api.count_entries = reinterpret_cast<decltype(api.count_entries)>(count);
        api.get_entry_info = reinterpret_cast<decltype(api.get_entry_info)>(info);
    }
    void* plan_count = lookup("XPLMCountFMSFlightPlanEntries");
    void* plan_info = lookup("XPLMGetFMSFlightPlanEntryInfo");
    if (plan_count && plan_info) {
        api.count_plan_entries = reinterpret_cast<decltype(api.count_plan_entries)>(plan_count);
        api.get_plan_entry_info = reinterpret_cast<decltype(api.get_plan_entry_info)>(plan_info);
    }
    return api;
}

const FmsApi& fms_api() {
    // The result is kept even when functions were not found, so a failed lookup is not tried
    // again.
    static const FmsApi api = find_fms([](const char* name) { return loaded_symbol(host_library, name); });
    return api;
}

std::pair<int, int> centred_window_origin(int width, int height) {
    const HostApi& host = host_api();
    int screen_width = 0, screen_height = 0;
    host.XPLMGetScreenSize(&screen_width, &screen_height);
    if (screen_width > 0 && screen_height > 0) {
        // Screen y grows upwards from the bottom. An 800 by 600 window on a 1920 by 1080 screen
        // gets left 560 and top (600 + 1080) / 2 = 840. A window larger than the screen is held at
        // left 0 and top 1080, which keeps its top left corner in view.
        return {std::max(screen_width - width, 0) / 2, std::min(height + screen_height, 2 * screen_height) / 2};
    }
    // Without a usable screen size the global bounds serve instead. They need not start at 0: with
    // left -1920, right 1920 and width 800, the window starts at -400. Here an oversized window is
    // centred without being held to an edge.
    int left = 0, top = 0, right = 0, bottom = 0;
    host.XPLMGetScreenBoundsGlobal(&left, &top, &right, &bottom);
    return {(left - width + right) / 2, (height + top + bottom) / 2};
}

}  // namespace corvane
