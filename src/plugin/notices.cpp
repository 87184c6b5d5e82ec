/*
 * Logs each notice and keeps the newest few in posting order. Expiry stops at the first young one,
 * so it relies on times that do not run backwards.
 */
#include "plugin/notices.h"

#include "xplm/host.h"

namespace corvane {

void notify(Notices& notices, const std::string& message, double now) {
    log(message);
    notices.recent.push_back({now, message});
    while (notices.recent.size() > Notices::max_shown) notices.recent.pop_front();
    notices.unseen = true;
}

void drop_old_notices(Notices& notices, double now) {
    auto& recent = notices.recent;
    while (!recent.empty() && now - recent.front().at > Notices::lifetime) recent.pop_front();
}

}  // namespace corvane
