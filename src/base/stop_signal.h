#pragma once

// How a background thread waits: on a socket, a pipe or the clock, always together with its
// stop signal, so that every wait ends at once when the main thread asks the thread to stop.
// A thread built from these waits (plus a deadline for each step) never keeps the main thread
// waiting for it; see BackgroundThread for the other half.

#include <atomic>
#include <chrono>
#include <span>

#include "base/socket_io.h"

namespace corvane {

using SteadyClock = std::chrono::steady_clock;

// A point in time on the steady clock; `never` for no limit.
struct Deadline {
    SteadyClock::time_point at = SteadyClock::time_point::max();

    static Deadline never() { return {}; }
    static Deadline in(double seconds);  // seconds <= 0: now
    bool passed() const { return SteadyClock::now() >= at; }
    // The earlier of the two.
    Deadline or_sooner(Deadline other) const { return other.at < at ? other : *this; }
};

// A one-way flag with a descriptor that turns readable when it is raised, to wait on together
// with sockets. Raising is safe from any thread; it cannot be lowered again.
class StopSignal {
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    void raise();
    bool raised() const { return raised_.load(std::memory_order_acquire); }
    // Readable once raised; -1 when the system gave no wake pair (waits then look at the flag in
    // short steps instead).
    int fd() const { return wake_.read_fd; }

private:
    std::atomic<bool> raised_{false};
    WakePair wake_;
};

enum class WaitResult { ready, timed_out, stopped };

// Waits until `fd` has one of `events` (poll(2) bits), the deadline passes or the signal is
// raised. A raised signal wins over a ready descriptor.
WaitResult wait_for(const StopSignal& stop, int fd, short events, Deadline deadline);

// The same for several descriptors (at most 7): `ready` when any has its events, which the
// caller finds in their `revents`.
WaitResult wait_for(const StopSignal& stop, std::span<PollItem> fds, Deadline deadline);

// Sleeps until the deadline; false when the signal was raised first.
bool sleep_until(const StopSignal& stop, Deadline deadline);

}  // namespace corvane
