#pragma once

// What the plug-in tells the pilot: each notice is logged and shown in the pilot list for ten
// seconds. Features post them; the presentation step shows them.

#include <cstddef>
#include <deque>
#include <string>

namespace corvane {

struct Notice {
    double at = 0;  // s on the plug-in clock
    std::string text;
};

struct Notices {
    static constexpr std::size_t max_shown = 4;
    static constexpr double lifetime = 10.0;  // s

    std::deque<Notice> recent;  // newest last, at most max_shown
    bool unseen = false;        // posted since the pilot list was last painted
};

// The one way to tell the pilot something: logged at once, shown for ten seconds.
void notify(Notices& notices, const std::string& message, double now);

// Forgets the notices older than their lifetime.
void drop_old_notices(Notices& notices, double now);

}  // namespace corvane
