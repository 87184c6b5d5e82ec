/*
 * Runs one update check at a time and turns its result into notices or log lines. The flight-loop
 * step polls the pending job, reports a finished result and only then considers a periodic check.
 * The menu command stores its job in the same place, so its result comes back through that step
 * too. The manual flag travels beside the job and decides whether an up-to-date or failed result
 * is shown to the pilot. Once an installed update has been reported, neither path starts another
 * check.
 */
#include "plugin/self_update.h"

#include <string>

#include "base/file_name.h"
#include "corvane/build_config.h"
#include "xplm/host.h"

namespace corvane {
namespace {

constexpr double check_interval = 21600.0;  // s between periodic checks

void start_check(SelfUpdate& self_update, const Config& config, bool install) {
    self_update.update_job = update::check({config.relay, path_from_utf8(plugin_path()), version, install});
}

// What the pilot is told of a newer version that was not installed: what installs it, or why
// nothing will.
std::string available_text(const update::UpdateResult& result) {
    using Held = update::UpdateResult::Held;
    const std::string out = "XP Corvane " + result.version + " is out";
    switch (result.held) {
        case Held::NotAsked:
            return out + " - Plugins > XP Corvane > Check for updates installs it";
        case Held::PlainRelay:
            return out + " - it installs only through a secure relay (wss://); download it by hand";
        case Held::NoOwnFile:
            return out + ", but not yet for this platform - nothing to install";
    }
    // Reached only for a held value without a sentence of its own above.
    return out;
}

void report(SelfUpdate& self_update, Notices& notices, const update::UpdateResult& result, bool manual,
            double now) {
    using Kind = update::UpdateResult::Kind;
    switch (result.kind) {
        case Kind::UpToDate:
            if (manual) notify(notices, std::string("XP Corvane ") + version + " is the latest version", now);
            break;
        case Kind::Available:
            notify(notices, available_text(result), now);
            break;
        case Kind::Installed:
            self_update.update_installed = true;
            notify(notices, "XP Corvane " + result.version + " installed - restart X-Plane to use it", now);
            break;
        case Kind::Failed:
            if (manual)
                notify(notices, "update failed: " + result.error, now);
            else
                log("update check: " + result.error);
            break;
    }
}

}  // namespace

void update_step(SelfUpdate& self_update, const Config& config, Notices& notices, double now) {
    if (self_update.update_job) {
        std::optional<update::UpdateResult> result = self_update.update_job->take();
        // The job stays in place until it yields a result, which keeps a second check from
        // starting meanwhile.
        if (!result) return;
        self_update.update_job.reset();
        const bool manual = self_update.manual_update_check;
        // Cleared along with the job, or the next periodic check would report like one from the
        // menu.
        self_update.manual_update_check = false;
        report(self_update, notices, *result, manual, now);
    }
    if (self_update.update_installed || config.update == Mode::Off || now < self_update.next_check) return;
    if (config.relay.empty()) return;  // no usable relay address: nobody to ask
    // Moved on before the result is known, so a failed check also waits the full interval: one
    // started at 20 s allows the next at 21620 s. Menu checks leave this time alone.
    self_update.next_check = now + check_interval;
    start_check(self_update, config, config.update == Mode::Auto);
}

void check_for_updates(SelfUpdate& self_update, const Config& config, Notices& notices, double now) {
    if (self_update.update_installed) {
        notify(notices, "the update is installed - restart X-Plane to use it", now);
        return;
    }
    if (self_update.update_job) return;
    if (config.relay.empty()) {
        notify(notices, "no update check: the relay line in xp-corvane.ini is not a ws:// or wss:// address", now);
        return;
    }
    self_update.manual_update_check = true;
    start_check(self_update, config, true);
    notify(notices, "checking for updates...", now);
}

}  // namespace corvane
