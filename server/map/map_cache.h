#pragma once

// The map listing as the relay serves it: one copy, built at most once in `max_age_s` and shared
// by every request meanwhile, with its entity tag. While one request builds a new copy, the
// others are served the previous one, so that requests never queue behind a build.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace corvane::relay {

class MapCache {
public:
    struct Listing {
        std::shared_ptr<const std::string> body;
        std::string etag;  // entity_tag() of the body
    };

    explicit MapCache(double max_age_s = 1.0) : max_age_s_(max_age_s) {}

    // The listing at `now` (s on a steady clock). `build` makes a new body when the copy is
    // `max_age_s` old or older and no other caller is building one; it runs without this
    // cache's lock.
    Listing get(double now, const std::function<std::string()>& build);

private:
    const double max_age_s_;
    std::mutex mutex_;
    Listing listing_;       // guarded by mutex_
    double built_at_ = 0;   // guarded by mutex_: s, when listing_ was built
    bool built_ = false;    // guarded by mutex_
    bool building_ = false; // guarded by mutex_
};

}  // namespace corvane::relay
