/*
 * Copies the primary flight plan out of the simulator as navigation types and ids, using whichever
 * pair of optional functions is present. One shared loop does the reading, and a small lambda
 * adapts each pair to it.
 */
#include "plugin/fms.h"

#include <algorithm>
#include <cstring>

#include "xplm/host.h"
#include "base/text.h"

namespace corvane {
namespace {

constexpr std::size_t id_buffer = 256;

// strnlen stops at the buffer's end, so an id without a terminating zero is not read past it.
std::string id_text(const char* buffer) { return repair_utf8(std::string_view(buffer, strnlen(buffer, id_buffer))); }

}  // namespace

const char* fms_api_name() {
    const FmsApi& api = fms_api();
    if (api.count_plan_entries) return "4.1";
    if (api.count_entries) return "old";
    return "none";
}

std::vector<FmsEntry> fms_entries() {
    const FmsApi& api = fms_api();
    std::vector<FmsEntry> out;
    const auto read = [&](int n, auto info) {
        const int count = std::min(n, max_fms_entries);
        out.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            xp::NavType type = 0;
            // Zeroed for each entry, so an id that is not filled in comes out empty instead of
            // repeating the previous one.
            char id[id_buffer] = {};
            info(i, &type, id);
            out.push_back(FmsEntry{type, id_text(id)});
        }
    };
    constexpr xp::FlightPlan primary = 0;
    if (api.count_plan_entries) {
        // A count of zero or less falls through to the older functions.
        if (const int n = api.count_plan_entries(primary); n > 0) {
            read(n, [&](int i, xp::NavType* type, char* id) {
                api.get_plan_entry_info(primary, i, type, id, nullptr, nullptr, nullptr, nullptr);
            });
            return out;
        }
    }
    if (api.count_entries) {
        if (const int n = api.count_entries(); n > 0) {
            read(n, [&](int i, xp::NavType* type, char* id) {
                api.get_entry_info(i, type, id, nullptr, nullptr, nullptr, nullptr);
            });
        }
    }
    return out;
}

}  // namespace corvane
