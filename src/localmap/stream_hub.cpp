#include "localmap/stream_hub.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "localmap/local_map.h"
#include "localmap/map_http.h"
#include "base/socket_io.h"

namespace corvane::localmap {
namespace {

// Reads and drops what the client sent; false when it closed its side or the socket failed.
bool discard_input(int fd) {
    char scratch[512];
    for (int i = 0; i < 8; ++i) {
        const ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
        if (n == 0) return false;
        if (n < 0) return would_block();
    }
    return true;
}

}  // namespace

StreamHub::StreamHub(MapExchange& exchange, std::atomic<int>& connections, int max_streams, double write_timeout)
    : exchange_(exchange), connections_(connections), max_streams_(max_streams), write_timeout_(write_timeout) {
    int fds[2];
    if (::pipe(fds) == 0) {
        make_nonblocking(fds[0]);
        make_nonblocking(fds[1]);
        wake_read_ = fds[0];
        wake_write_ = fds[1];
    }
}

StreamHub::~StreamHub() {
    if (wake_read_ >= 0) ::close(wake_read_);
    if (wake_write_ >= 0) ::close(wake_write_);
}

StreamHub::Adopted StreamHub::adopt(int fd, std::string head) {
    {
        std::lock_guard lock(mutex_);
        if (ended_) return Adopted::ended;
        // Only connection threads add, and only under this lock: the count cannot pass the limit.
        if (open_.load() >= max_streams_) return Adopted::full;
        open_.fetch_add(1);
        adopted_.push_back({fd, std::move(head)});
    }
    if (wake_write_ >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_write_, &byte, 1);  // a full pipe is awake already
    }
    return Adopted::yes;
}

void StreamHub::run(const StopSignal& stop) {
    const int cycle_ms = static_cast<int>(LocalMap::stream_cycle * 1000.0);
    std::vector<pollfd> fds;
    while (!stop.raised()) {
        const auto now = SteadyClock::now();
        take_adopted(now);
        queue_due(now);

        fds.clear();
        fds.push_back({stop.fd(), POLLIN, 0});
        fds.push_back({wake_read_, POLLIN, 0});
        for (Stream& s : streams_) {
            const bool open = flush(s, now);
            if (!open) close(s);
            // A closed stream keeps its place until after the wait, with a descriptor poll skips.
            fds.push_back({open ? s.fd : -1, static_cast<short>(POLLIN | (s.out.empty() ? 0 : POLLOUT)), 0});
        }
        // With no stream open, nothing is due until one is handed over (or the signal cannot
        // wake us: then look again each cycle).
        const bool idle = streams_.empty() && wake_read_ >= 0 && stop.fd() >= 0;
        ::poll(fds.data(), static_cast<nfds_t>(fds.size()), idle ? -1 : cycle_ms);

        if (fds[1].revents != 0) {
            char drain[64];
            while (::read(wake_read_, drain, sizeof drain) > 0) {
            }
        }
        std::size_t kept = 0;
        for (std::size_t i = 0; i < streams_.size(); ++i) {
            Stream& s = streams_[i];
            if (s.fd < 0) continue;
            if ((fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !discard_input(s.fd)) {
                close(s);
                continue;
            }
            if (kept != i) streams_[kept] = std::move(s);
            ++kept;
        }
        streams_.resize(kept);
    }
    for (Stream& s : streams_) close(s);
    streams_.clear();
    std::vector<Handed> left;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        left.swap(adopted_);
    }
    for (Handed& h : left) {
        Stream s{h.fd, {}, std::nullopt, {}, {}};
        close(s);
    }
}

void StreamHub::take_adopted(SteadyClock::time_point now) {
    std::vector<Handed> fresh;
    {
        std::lock_guard lock(mutex_);
        fresh.swap(adopted_);
    }
    for (Handed& h : fresh) {
        int one = 1;
        ::setsockopt(h.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        streams_.push_back({h.fd, std::move(h.head), std::nullopt, now, now});
    }
}

// Queues the current text for every stream that has not had it, or has not had any text for a
// second. A stream still sending an earlier text gets nothing more: it is sent the newest once
// it has caught up, so a slow client never builds a backlog.
void StreamHub::queue_due(SteadyClock::time_point now) {
    if (streams_.empty()) return;
    const auto repeat = std::chrono::duration<double>(LocalMap::stream_repeat);
    std::uint64_t version = 0;
    {
        std::lock_guard lock(exchange_.mutex);
        version = exchange_.version;
    }
    const auto due = [&](const Stream& s) {
        if (!s.version) return true;  // the head is queued; the first text follows at once
        return s.out.empty() && (*s.version != version || now - s.last_queued >= repeat);
    };
    std::string event;
    for (Stream& s : streams_) {
        if (!due(s)) continue;
        if (event.empty()) {
            std::lock_guard lock(exchange_.mutex);
            version = exchange_.version;
            event = stream_event(exchange_.live);
        }
        if (s.out.empty()) s.last_progress = now;
        s.out += event;
        s.version = version;
        s.last_queued = now;
    }
}

bool StreamHub::flush(Stream& s, SteadyClock::time_point now) const {
    while (!s.out.empty()) {
        const ssize_t n = ::send(s.fd, s.out.data(), s.out.size(), send_flags);
        if (n > 0) {
            s.out.erase(0, static_cast<std::size_t>(n));
            s.last_progress = now;
        } else if (n < 0 && would_block()) {
            return now - s.last_progress < std::chrono::duration<double>(write_timeout_);
        } else {
            return false;
        }
    }
    return true;
}

void StreamHub::close(Stream& s) {
    if (s.fd < 0) return;
    ::close(s.fd);
    s.fd = -1;
    open_.fetch_sub(1);
    connections_.fetch_sub(1);
}

}  // namespace corvane::localmap
