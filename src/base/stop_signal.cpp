#include "base/stop_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

StopSignal::StopSignal() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    for (int fd : fds) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    read_fd_ = fds[0];
    write_fd_ = fds[1];
}

StopSignal::~StopSignal() {
    if (read_fd_ >= 0) ::close(read_fd_);
    if (write_fd_ >= 0) ::close(write_fd_);
}

void StopSignal::raise() {
    if (raised_.exchange(true, std::memory_order_acq_rel)) return;
    if (write_fd_ >= 0) {
        const char byte = 1;
        // Never read back: the pipe stays readable for every later wait.
        while (::write(write_fd_, &byte, 1) < 0 && errno == EINTR) {
        }
    }
}

WaitResult wait_for(const StopSignal& stop, std::span<pollfd> fds, Deadline deadline) {
    constexpr std::size_t most = 7;
    const bool have_pipe = stop.fd() >= 0;
    const std::size_t n = std::min(fds.size(), most);
    for (;;) {
        if (stop.raised()) return WaitResult::stopped;
        pollfd all[most + 1];
        for (std::size_t i = 0; i < n; ++i) all[i] = {fds[i].fd, fds[i].events, 0};
        all[n] = {stop.fd(), POLLIN, 0};
        const int r = ::poll(all, static_cast<nfds_t>(have_pipe ? n + 1 : n), poll_ms(deadline, have_pipe));
        if (stop.raised()) return WaitResult::stopped;
        bool any = false;
        for (std::size_t i = 0; i < n; ++i) {
            fds[i].revents = r > 0 ? all[i].revents : 0;
            any = any || fds[i].revents != 0;
        }
        // Errors and hang-ups count as ready: the next call on the descriptor reports them.
        if (any || (r < 0 && errno != EINTR && errno != EAGAIN)) return WaitResult::ready;
        if (deadline.passed()) return WaitResult::timed_out;
    }
}

WaitResult wait_for(const StopSignal& stop, int fd, short events, Deadline deadline) {
    pollfd one{fd, events, 0};
    return wait_for(stop, std::span<pollfd>(&one, 1), deadline);
}

bool sleep_until(const StopSignal& stop, Deadline deadline) {
    return wait_for(stop, -1, 0, deadline) == WaitResult::timed_out;
}

}  // namespace corvane
