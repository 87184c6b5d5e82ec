#include "plugin/flight_loop.h"

#include "plugin/lifecycle.h"
#include "xplm/host.h"

namespace corvane {

void frame(PluginState&) {}

extern "C" float flight_loop(float, float, int, void*) {
    guarded([] { write_pending_log(); });
    state_slot().borrow([](PluginState& state) { guarded([&] { frame(state); }); });
    return main_flags().paused ? 0.0f : -1.0f;
}

}  // namespace corvane
