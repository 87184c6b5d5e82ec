#include "map/map_cache.h"

#include "http/etag.h"

namespace corvane::relay {

MapCache::Listing MapCache::get(double now, const std::function<std::string()>& build) {
    {
        const std::lock_guard lock(mutex_);
        const bool fresh = now >= built_at_ && now - built_at_ < max_age_s_;
        if (built_ && (fresh || building_)) return listing_;
        building_ = true;
    }
    std::shared_ptr<const std::string> body;
    try {
        body = std::make_shared<const std::string>(build());
    } catch (...) {
        // The next caller builds again rather than every caller being served the old copy for good.
        const std::lock_guard lock(mutex_);
        building_ = false;
        throw;
    }
    Listing fresh{body, entity_tag(*body)};
    const std::lock_guard lock(mutex_);
    listing_ = fresh;
    built_at_ = now;
    built_ = true;
    building_ = false;
    return fresh;
}

}  // namespace corvane::relay
