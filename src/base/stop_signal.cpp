#include "base/stop_signal.h"

#include <algorithm>

namespace corvane {
namespace {

// Without a pipe the flag is looked at this often.
constexpr auto flag_step = std::chrono::milliseconds(5);

// Milliseconds for poll(2): rounded up, so a wait never ends before its deadline.
int poll_ms(Deadline deadline, bool have_pipe) {
    if (deadline.at == SteadyClock::time_point::max()) return have_pipe ? -1 : int(flag_step.count());
    const auto left = deadline.at - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    if (!have_pipe) ms = std::min<decltype(ms)>(ms, flag_step.count());
    return static_cast<int>(std::min<decltype(ms)>(ms, 60'000));
}

}  // namespace

Deadline Deadline::in(double seconds) {
    if (seconds <= 0) return Deadline{SteadyClock::now()};
    // Beyond a day counts as no limit, which also keeps the sum from overflowing.
    if (seconds > 86'400.0) return never();
    return Deadline{SteadyClock::now() +
                    std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds))};
}

StopSignal::StopSignal() { open_wake_pair(wake_); }

StopSignal::~StopSignal() { close_wake_pair(wake_); }

void StopSignal::raise() {
    if (raised_.exchange(true, std::memory_order_acq_rel)) return;
    // Never drained: the pair stays readable for every later wait.
    wake(wake_);
}

WaitResult wait_for(const StopSignal& stop, std::span<PollItem> fds, Deadline deadline) {
    constexpr std::size_t most = 7;
    const bool have_pipe = stop.fd() >= 0;
    const std::size_t n = std::min(fds.size(), most);
    for (;;) {
        if (stop.raised()) return WaitResult::stopped;
        // poll_sockets skips negative descriptors on every system, as poll(2) does.
        PollItem all[most + 1];
        for (std::size_t i = 0; i < n; ++i) all[i] = poll_item(static_cast<int>(fds[i].fd), fds[i].events);
        all[n] = poll_item(stop.fd(), POLLIN);
        const int r = poll_sockets(all, have_pipe ? n + 1 : n, poll_ms(deadline, have_pipe));
        if (stop.raised()) return WaitResult::stopped;
        bool any = false;
        for (std::size_t i = 0; i < n; ++i) {
            fds[i].revents = r > 0 ? all[i].revents : 0;
            any = any || fds[i].revents != 0;
        }
        // Errors and hang-ups count as ready: the next call on the descriptor reports them.
        if (any || (r < 0 && !would_block())) return WaitResult::ready;
        if (deadline.passed()) return WaitResult::timed_out;
    }
}

WaitResult wait_for(const StopSignal& stop, int fd, short events, Deadline deadline) {
    PollItem one = poll_item(fd, events);
    return wait_for(stop, std::span<PollItem>(&one, 1), deadline);
}

bool sleep_until(const StopSignal& stop, Deadline deadline) {
    return wait_for(stop, -1, 0, deadline) == WaitResult::timed_out;
}

}  // namespace corvane
