#include "plugin/self_update.h"

#include <string>

#include "corvane/build_config.h"
#include "plugin/overlay.h"
#include "plugin/plugin_state.h"
#include "xplm/host.h"

namespace corvane {
namespace {

constexpr double check_interval = 21600.0;  // s between periodic checks

void start_check(PluginState& state, bool install) {
    state.self_update.update_job = update::check({state.config.relay, plugin_path(), version, install});
}

void report(PluginState& state, const update::UpdateResult& result, bool manual, double now) {
    using Kind = update::UpdateResult::Kind;
    switch (result.kind) {
        case Kind::UpToDate:
            if (manual) notify(state, std::string("XP Corvane ") + version + " is the latest version", now);
            break;
        case Kind::Available:
            notify(state, "XP Corvane " + result.version + " is out - Plugins > XP Corvane > Check for updates installs it",
                   now);
            break;
        case Kind::Installed:
            state.self_update.update_installed = true;
            notify(state, "XP Corvane " + result.version + " installed - restart X-Plane to use it", now);
            break;
        case Kind::Failed:
            if (manual)
                notify(state, "update failed: " + result.error, now);
            else
                log("update check: " + result.error);
            break;
    }
}

}  // namespace

void update_step(PluginState& state, double now) {
    if (state.self_update.update_job) {
        std::optional<update::UpdateResult> result = state.self_update.update_job->take();
        if (!result) return;
        state.self_update.update_job.reset();
        const bool manual = state.self_update.manual_update_check;
        state.self_update.manual_update_check = false;
        report(state, *result, manual, now);
    }
    if (state.self_update.update_installed || state.config.update == Mode::Off || now < state.cadence.next_update_check) return;
    state.cadence.next_update_check = now + check_interval;
    start_check(state, state.config.update == Mode::Auto);
}

void check_for_updates(PluginState& state, double now) {
    if (state.self_update.update_installed) {
        notify(state, "the update is installed - restart X-Plane to use it", now);
        return;
    }
    if (state.self_update.update_job) return;
    state.self_update.manual_update_check = true;
    start_check(state, true);
    notify(state, "checking for updates...", now);
}

}  // namespace corvane
