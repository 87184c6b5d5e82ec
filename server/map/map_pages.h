#pragma once

// The open map pages and the thread that feeds them: once a period it takes a snapshot of the
// router (holding the router's lock only to copy), builds the update outside any lock the
// forwarding takes, keeps it as the latest and wakes every page, which then sends whatever it has
// not sent yet. A page that is still writing an older update skips to the newest when it is done:
// it never holds more than the update it is writing.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "map/map_feed.h"

namespace corvane::relay {

// An open page as the feed sees it.
class MapPage {
public:
    // A newer update is there. Called on the feed's thread: hand it to the page's own.
    virtual void wake() = 0;

protected:
    ~MapPage() = default;
};

class MapPages {
public:
    // Runs its argument with the router to itself (under the router's lock).
    using ReadRouter = std::function<void(const std::function<void(const Router&)>&)>;

    // `max_pages` open at once in all, `max_per_address` of them from one client address;
    // `period_s` between updates.
    MapPages(std::size_t max_pages, std::size_t max_per_address, double period_s);
    ~MapPages();
    MapPages(const MapPages&) = delete;
    MapPages& operator=(const MapPages&) = delete;

    enum class Admission { taken, address_full, full };
    struct Place {
        Admission admission = Admission::full;
        std::uint64_t ticket = 0;  // when taken: give it back with leave()
    };
    // A place for a page from `address` (any text naming a client address).
    Place admit(const std::string& address);
    // From now on the page is woken at every update, until leave().
    void attach(std::uint64_t ticket, std::weak_ptr<MapPage> page);
    void leave(std::uint64_t ticket);
    std::size_t open() const;

    // The newest update; seq 0 before the first.
    MapUpdate latest() const;

    // Starts the feed's thread; stop() (or the destructor) ends it and waits for it.
    void start(ReadRouter read_router);
    void stop();

    // One round of the feed, as its thread runs it: for tests that drive it without the thread.
    void update(const ReadRouter& read_router);

private:
    void run(ReadRouter read_router);

    struct Held {
        std::string address;
        std::weak_ptr<MapPage> page;
    };

    const std::size_t max_pages_;
    const std::size_t max_per_address_;
    const std::chrono::steady_clock::duration period_;

    mutable std::mutex mutex_;  // guards everything below but the builder and the thread
    std::condition_variable wake_;
    bool stopping_ = false;
    MapUpdate latest_;
    std::map<std::uint64_t, Held> pages_;
    std::unordered_map<std::string, std::size_t> per_address_;
    std::uint64_t next_ticket_ = 1;

    // The feed thread's own.
    MapFeedBuilder builder_;
    std::vector<MapSample> samples_;
    std::thread thread_;
};

}  // namespace corvane::relay
