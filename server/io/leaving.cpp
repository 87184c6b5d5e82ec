// How a stopping node lets go of its pilots: each is told to go elsewhere at once, and the other
// nodes forget them at once, instead of after their silence lapses.

#include <chrono>

#include "io/relay_server_impl.h"

namespace corvane::relay {

namespace {
constexpr double leave_s = 1.0;  // how long our pilots have to answer our close before the end
}

void RelayServer::Impl::leave() {
    if (leaving.exchange(true) || shutting_down) return;
    beast::error_code ignored;
    acceptor.close(ignored);
    share_timer.cancel();
    std::size_t told = 0;
    with_router([&](Router& r) {
        r.for_each_connection([&](ConnId, const RelayConnection& c) {
            if (c.foreign) return;
            c.sink->going_away();
            ++told;
        });
    });
    // The other nodes drop us from their listings at their next read, within a second.
    if (cells) cells->run(map_nodes_key, remove_map_entry_commands(node_id), {});
    log("stopping: " + std::to_string(told) + (told == 1 ? " connection" : " connections") + " sent away");
    leave_deadline = now() + leave_s;
    wait_for_leavers();
}

void RelayServer::Impl::wait_for_leavers() {
    if (ws_open.load() == 0 || now() >= leave_deadline) return shutdown();
    leave_timer.expires_after(std::chrono::milliseconds(10));
    leave_timer.async_wait([this](beast::error_code ec) {
        if (!ec) wait_for_leavers();
    });
}

}  // namespace corvane::relay
