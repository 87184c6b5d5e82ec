#pragma once

// A background thread that the main thread can always let go of within a frame.
//
// The pattern every thread of the plug-in follows:
//  - everything the thread touches is owned by the thread or shared by counted reference (the
//    exchange record, the stop signal), never borrowed from its owner;
//  - every blocking step waits through `wait_for` / `sleep_until` with the thread's stop signal
//    and a deadline (sockets are non-blocking; a call that cannot be cut short, such as the
//    system's name look-up, runs on a detached helper thread of its own);
//  - the owner ends it with `stop`: raise the signal, wait a few milliseconds for the thread to
//    finish, and join it; a thread still busy then is detached and ends by itself, so the
//    main thread never waits longer than that grace.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/result.h"
#include "base/stop_signal.h"

namespace corvane {

class BackgroundThread {
public:
    // How long `stop` waits for the thread before leaving it to end alone.
    static constexpr std::chrono::milliseconds default_grace{5};

    BackgroundThread() = default;
    // Stops as `stop()` does.
    ~BackgroundThread();
    BackgroundThread(BackgroundThread&&) = default;
    BackgroundThread& operator=(BackgroundThread&& other);
    BackgroundThread(const BackgroundThread&) = delete;
    BackgroundThread& operator=(const BackgroundThread&) = delete;

    // Runs body(stop signal) on a new thread named `name`; the system's text when no thread
    // can be had (the caller then treats its service as failed to start).
    static Result<BackgroundThread> start(const char* name, std::function<void(const StopSignal&)> body);

    bool running() const { return shared_ != nullptr; }
    // Raises the stop signal without waiting.
    void request_stop();
    // Raises the stop signal and lets the thread go: joined when it ends within `grace`,
    // detached otherwise. True when it was joined.
    bool stop(std::chrono::milliseconds grace = default_grace);

private:
    struct Shared {
        StopSignal signal;
        std::mutex mutex;
        std::condition_variable ended_cv;
        bool ended = false;
    };
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace corvane
