#pragma once

// Where the plug-in state lives between the host's calls, the main-thread flags that the host's
// messages raise, and the fault guard every entry point and callback runs under. For the
// composition root only: entry points, the flight loop and the callbacks' entry functions.

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "plugin/plugin_state.h"
#include "xplm/host.h"

namespace corvane {

// Main-thread flags that live outside the plug-in state.
struct MainFlags {
    bool paused = false;            // a fault was contained; the flight loop has stopped itself
    bool aircraft_loaded = false;   // the user's aircraft (re)loaded
    bool airport_loaded = false;    // a new flight was loaded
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

}  // namespace corvane
