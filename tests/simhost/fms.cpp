// The optional flight-plan functions over one settable flight plan.

#include <cstring>

#include "world.h"

using simhost::world;

namespace {

// Does the work for both info functions. A missing entry is recorded, yet the outputs are still
// filled, from a default entry of type 0, so the caller does not read stale values. Each output
// pointer may be null.
void entry_info(const char* function, bool has_entries, int index, int* out_type, char* out_id, int* out_ref,
                int* out_altitude, float* out_lat, float* out_lon) {
    auto& w = world();
    const auto& entries = w.fms.entries;
    simhost::FmsEntry e;
    e.type = 0;
    if (has_entries && index >= 0 && index < static_cast<int>(entries.size())) {
        e = entries[static_cast<std::size_t>(index)];
    } else {
        w.note_misuse(std::string(function) + ": no entry " + std::to_string(index));
    }
    if (out_type) *out_type = e.type;
    if (out_id) {
        // Navaid IDs are short; the simulator fills at most a few bytes of the 256 given.
        const std::size_t n = std::min<std::size_t>(e.id.size(), 79);
        // At most 79 characters and a zero are written, so the buffer needs up to 80 bytes. A
        // 100-character ID is cut to 79, with the zero at index 79.
        std::memcpy(out_id, e.id.data(), n);
        out_id[n] = '\0';
    }
    if (out_ref) *out_ref = e.ref;
    if (out_altitude) *out_altitude = e.altitude;
    if (out_lat) *out_lat = e.lat;
    if (out_lon) *out_lon = e.lon;
}

}  // namespace

extern "C" {

// The old and the new pair of functions read the same entries but have separate switches, so a
// test can let one pair see the plan while the other finds it empty.
int XPLMCountFMSEntries(void) {
    world().note_call("XPLMCountFMSEntries");
    const auto& f = world().fms;
    return f.old_pair_has_entries ? static_cast<int>(f.entries.size()) : 0;
}

void XPLMGetFMSEntryInfo(int index, int* out_type, char* out_id, int* out_ref, int* out_altitude, float* out_lat,
                         float* out_lon) {
    world().note_call("XPLMGetFMSEntryInfo");
    entry_info("XPLMGetFMSEntryInfo", world().fms.old_pair_has_entries, index, out_type, out_id, out_ref,
               out_altitude, out_lat, out_lon);
}

// Any plan number other than 0 gives a count of 0.
int XPLMCountFMSFlightPlanEntries(int flight_plan) {
    world().note_call("XPLMCountFMSFlightPlanEntries");
    const auto& f = world().fms;
    // Only the pilot's primary plan is simulated; the others are empty.
    return flight_plan == 0 && f.new_pair_has_entries ? static_cast<int>(f.entries.size()) : 0;
}

void XPLMGetFMSFlightPlanEntryInfo(int flight_plan, int index, int* out_type, char* out_id, int* out_ref,
                                   int* out_altitude, float* out_lat, float* out_lon) {
    world().note_call("XPLMGetFMSFlightPlanEntryInfo");
    // Another plan number is passed on as having no entries, so it is recorded as a misuse and
    // yields the default entry.
    entry_info("XPLMGetFMSFlightPlanEntryInfo", flight_plan == 0 && world().fms.new_pair_has_entries, index,
               out_type, out_id, out_ref, out_altitude, out_lat, out_lon);
}

}  // extern "C"
