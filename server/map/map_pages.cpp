/*
 * Admits map pages within two limits and runs the thread that makes their updates. A page goes
 * through admit() and attach(), reads latest() and ends with leave(), its ticket being the key
 * throughout. The builder and its samples are used without mutex_, so update() must not run on two
 * threads at once.
 */
#include "map/map_pages.h"

#include <vector>

#include "base/thread_name.h"

namespace corvane::relay {
namespace {

std::uint64_t wall_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace

MapPages::MapPages(std::size_t max_pages, std::size_t max_per_address, double period_s)
    : max_pages_(max_pages),
      max_per_address_(max_per_address),
      period_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(period_s))) {}

MapPages::~MapPages() { stop(); }

MapPages::Place MapPages::admit(const std::string& address) {
    const std::lock_guard lock(mutex_);
    // Tested before the address is looked up, so a refusal here adds no entry to per_address_.
    if (pages_.size() >= max_pages_) return {Admission::full, 0};
    std::size_t& count = per_address_[address];
    if (count >= max_per_address_) return {Admission::address_full, 0};
    ++count;
    const std::uint64_t ticket = next_ticket_++;
    // The place counts from now on, but its page pointer is empty, so update() wakes nobody for it
    // until attach().
    pages_.emplace(ticket, Held{address, {}});
    return {Admission::taken, ticket};
}

void MapPages::attach(std::uint64_t ticket, std::weak_ptr<MapPage> page) {
    const std::lock_guard lock(mutex_);
    if (const auto it = pages_.find(ticket); it != pages_.end()) it->second.page = std::move(page);
}

void MapPages::leave(std::uint64_t ticket) {
    const std::lock_guard lock(mutex_);
    const auto it = pages_.find(ticket);
    // A ticket given back twice is ignored, which keeps the address from being counted down twice.
    if (it == pages_.end()) return;
    if (const auto a = per_address_.find(it->second.address); a != per_address_.end() && --a->second == 0) {
        per_address_.erase(a);
    }
    pages_.erase(it);
}

std::size_t MapPages::open() const {
    const std::lock_guard lock(mutex_);
    return pages_.size();
}

MapUpdate MapPages::latest() const {
    const std::lock_guard lock(mutex_);
    return latest_;
}

void MapPages::start(ReadRouter read_router) {
    thread_ = std::thread([this, read = std::move(read_router)] { run(read); });
}

void MapPages::stop() {
    {
        // Set under the lock so that the feed thread cannot check the flag, miss the notification
        // and then sleep a whole period.
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void MapPages::update(const ReadRouter& read_router) {
    // Under the router's lock only the copy; the texts are built after it is released.
    read_router([this](const Router& r) { builder_.sample(r, samples_); });
    MapUpdate next = builder_.build(samples_, wall_ms());
    std::vector<std::shared_ptr<MapPage>> to_wake;
    {
        const std::lock_guard lock(mutex_);
        // Stored before the pages are woken, so a page that asks for latest() on waking gets this
        // update or a newer one.
        latest_ = std::move(next);
        to_wake.reserve(pages_.size());
        for (const auto& [ticket, held] : pages_) {
            if (auto page = held.page.lock()) to_wake.push_back(std::move(page));
        }
    }
    // Outside the lock: a page that ends meanwhile may call leave().
    for (const auto& page : to_wake) page->wake();
}

void MapPages::run(ReadRouter read_router) {
    set_thread_name("relay-map-feed");
    auto next = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // update() locks mutex_ itself, and a std::mutex must not be locked twice by one thread.
        lock.unlock();
        update(read_router);
        lock.lock();
        // Counts from the last due time, so building time does not add up: with a period of 1 s, a
        // round of 0.2 s is followed by a wait of 0.8 s.
        next += period_;
        // After a stall, the next update comes one period later, not in a burst.
        if (const auto now = std::chrono::steady_clock::now(); next < now) next = now + period_;
        wake_.wait_until(lock, next, [this] { return stopping_; });
    }
}

}  // namespace corvane::relay
