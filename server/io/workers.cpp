#include "io/workers.h"

#include <boost/asio/post.hpp>

namespace corvane::relay {

namespace {
thread_local Worker* current_worker = nullptr;
}

Worker* Worker::current() { return current_worker; }

void Worker::run() {
    current_worker = this;
    ioc_.run();
    current_worker = nullptr;
}

void Worker::forward(std::size_t to_worker, ConnId to, const SharedBytes& packet) {
    if (outbox_.size() != all_.size()) outbox_.resize(all_.size());
    outbox_[to_worker].push_back({to, packet});
    if (hand_over_posted_) return;
    // Runs after the handlers already due in this turn, so that it carries all their packets.
    hand_over_posted_ = true;
    boost::asio::post(ioc_, [this] {
        hand_over_posted_ = false;
        hand_over();
    });
}

void Worker::hand_over() {
    for (std::size_t w = 0; w < outbox_.size(); ++w) {
        std::vector<Delivery>& batch = outbox_[w];
        if (batch.empty()) continue;
        if (w == index_) {
            receive(batch);
            continue;
        }
        Worker& to = *all_[w];
        bool wake = false;
        {
            const std::lock_guard lock(to.inbox_mutex_);
            if (to.inbox_.empty()) {
                to.inbox_.swap(batch);  // the batch's room goes over with it, the inbox's comes back
            } else {
                to.inbox_.insert(to.inbox_.end(), std::make_move_iterator(batch.begin()),
                                 std::make_move_iterator(batch.end()));
            }
            wake = !to.drain_posted_;
            to.drain_posted_ = true;
        }
        batch.clear();
        if (wake) boost::asio::post(to.ioc_, [&to] { to.drain(); });
    }
}

void Worker::drain() {
    {
        const std::lock_guard lock(inbox_mutex_);
        draining_.swap(inbox_);
        drain_posted_ = false;
    }
    receive(draining_);
}

void Worker::receive(std::vector<Delivery>& batch) {
    // A connection that ended since its packets were forwarded is no longer here: they go with it.
    const bool idle = to_write_.empty();
    const Clock::time_point due = write_delay_ > Clock::duration::zero() ? Clock::now() + write_delay_ : Clock::time_point{};
    std::uint64_t gone = 0;
    for (const Delivery& d : batch) {
        const auto it = targets_.find(d.to);
        if (it == targets_.end()) {
            ++gone;
            continue;
        }
        if (it->second->take(d.packet)) to_write_.push_back({d.to, due});
    }
    counters_.deliveries.add(batch.size() - gone);
    counters_.dropped[ThreadCounters::at(DropCause::receiver_gone)].add(gone);
    batch.clear();
    if (idle && !to_write_.empty()) schedule_write();
}

void Worker::schedule_write() {
    // Not written here: receive() may run under the router's lock (see hand_over), and a write
    // is a system call. The handler runs after those already due, so it gathers their packets too.
    if (write_delay_ <= Clock::duration::zero()) {
        boost::asio::post(ioc_, [this] { write_taken(); });
        return;
    }
    write_timer_.expires_at(to_write_.front().due);
    write_timer_.async_wait([this](boost::system::error_code ec) {
        if (!ec) write_taken();
    });
}

void Worker::write_taken() {
    // Everything due by now, and what falls due soon after, so that the timer does not wake for
    // each connection alone.
    const Clock::time_point by = Clock::now() + write_delay_ / 4;
    std::size_t n = 0;
    while (n < to_write_.size() && to_write_[n].due <= by) ++n;
    for (std::size_t i = 0; i < n; ++i) writing_.push_back(to_write_[i].id);
    to_write_.erase(to_write_.begin(), to_write_.begin() + static_cast<std::ptrdiff_t>(n));
    if (!to_write_.empty()) schedule_write();
    for (ConnId id : writing_) {
        const auto it = targets_.find(id);
        if (it != targets_.end() && it->second->write_taken(sends_)) batched_.push_back(it->second);
    }
    writing_.clear();
    if (batched_.empty()) return;
    // A connection whose send fails only hangs up here; none leaves targets_ before this ends.
    const std::span<const ssize_t> results = sends_.submit();
    for (std::size_t i = 0; i < batched_.size(); ++i) batched_[i]->sent(results[i]);
    batched_.clear();
}

}  // namespace corvane::relay
