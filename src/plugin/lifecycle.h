#pragma once

// Start-up, shut-down, the state slot, the main-thread flags and the fault guard.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "plugin/plugin_state.h"
#include "xplm/host.h"

namespace corvane {

// Main-thread flags that live outside the plug-in state.
struct MainFlags {
    bool paused = false;           // a fault was contained; the flight loop has stopped itself
    bool aircraft_loaded = false;  // the user's aircraft (re)loaded
    bool airport_loaded = false;   // a new flight was loaded
    bool planes_available = false;  // another plug-in released the multiplayer aircraft
};
MainFlags& main_flags();

// At most one plug-in state per process. A borrower that finds it empty or already borrowed
// (a callback re-entered from inside another) does nothing.
class StateSlot {
public:
    template <class F>
    void borrow(F&& body) {
        if (!state_ || borrowed_) return;
        borrowed_ = true;
        struct Release {
            bool& flag;
            ~Release() { flag = false; }
        } release{borrowed_};
        body(*state_);
    }
    bool busy() const { return borrowed_; }
    void put(std::unique_ptr<PluginState> state) { state_ = std::move(state); }
    void clear() { state_.reset(); }

private:
    std::unique_ptr<PluginState> state_;
    bool borrowed_ = false;
};
StateSlot& state_slot();

// Runs a callback body, containing any internal fault: the fault is logged, the plug-in pauses,
// and the callback returns normally to the host. Returns false when the body faulted.
template <class F>
bool guarded(F&& body) {
    std::string message;
    try {
        body();
        return true;
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
    }
    main_flags().paused = true;
    try {
        log("internal error, plugin paused: " + message);
    } catch (...) {
        // the log itself is unreachable: nothing more can be said
    }
    return false;
}

// A callback's work on the plug-in state, its faults contained; nothing happens when the state is
// empty or already borrowed.
template <class F>
void guarded_on_state(F&& body) {
    state_slot().borrow([&](PluginState& state) { guarded([&] { body(state); }); });
}

// Builds the plug-in state; throws on an internal fault.
std::unique_ptr<PluginState> start_plugin();

// Opens and closes the network services.
void start_services(PluginState& state);
void stop_services(PluginState& state);

// How long a restart of the services tries, frame by frame, to have a port back from the thread
// of the previous UDP link or local map server before the port counts as busy.
constexpr double port_retry_wait = 2.0;  // s

// Whether a port that a stopping thread of ours still holds (ErrorKind::not_yet) is worth
// another try at a later frame: `until` notes when the tries end, and is cleared once they do.
bool try_port_again(std::optional<double>& until, ErrorKind kind, double now);

// Closes a running UDP link, then opens one on the configured port, or reports the port busy. While our previous link
// still holds the port it only notes `udp_retry_until`; the frame calls it again until then.
void open_udp_link(PluginState& state, double now);

// The releases of what the state holds in the host, before it is dropped at stop.
void release_host_resources(PluginState& state);

// A random non-zero id for this run.
std::uint32_t make_own_id();

}  // namespace corvane
