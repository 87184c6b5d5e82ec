/*
 * Opens hiredis connections and logs them in, reads redirections out of error texts, and keeps a
 * worker's connections to the masters. connection() hands out a live context or null, and a
 * failure goes through lost(), which frees the context and bars a new attempt until retry_at. A
 * context is therefore fetched again for each send. Error replies go through redirected(), which
 * patches the shared slot map or marks it stale.
 */
#include "cluster/cell_bridge_connections.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "cluster/redis_slot.h"
#include "stores/core_helpers.h"

namespace corvane::relay {

namespace redis_link {

namespace {

constexpr timeval connect_timeout{2, 0};
constexpr timeval reply_timeout{2, 0};  // a Redis that stops answering is left and connected again

}  // namespace

std::string error_of(const redisContext* c) {
    return c != nullptr && c->errstr[0] != '\0' ? std::string(c->errstr) : std::string("connection lost");
}

void append(redisContext* c, std::initializer_list<std::string_view> args) { append_words(c, args); }

Reply command(redisContext* c, std::initializer_list<std::string_view> args) {
    // append() only queues, and redisGetReply() then writes the queue and blocks for the next
    // reply in order. Replies still owed on this connection would be taken for this command's, so
    // none may be outstanding.
    append(c, args);
    void* reply = nullptr;
    if (redisGetReply(c, &reply) != REDIS_OK) return nullptr;
    return Reply(static_cast<redisReply*>(reply));
}

Context connect_to(const RedisAddress& server, const RedisLogin& login, std::string& why) {
    Context c(redisConnectWithTimeout(server.host.c_str(), server.port, connect_timeout));
    // hiredis returns null only when it cannot allocate the context; a refused or timed-out
    // connect comes back as a context with err set.
    if (!c) {
        why = "out of memory";
        return nullptr;
    }
    if (c->err != 0 || redisSetTimeout(c.get(), reply_timeout) != REDIS_OK) {
        why = c->errstr[0] != '\0' ? c->errstr : "cannot connect";
        return nullptr;
    }
    if (login.password.empty()) return c;
    const Reply r = login.user.empty() ? command(c.get(), {"AUTH", login.password})
                                       : command(c.get(), {"AUTH", login.user, login.password});
    if (!r) {
        why = error_of(c.get());
        return nullptr;
    }
    if (r->type != REDIS_REPLY_STATUS) {
        why = "AUTH refused: " + printable_text(r->type == REDIS_REPLY_ERROR ? text_of(r.get()) : "unexpected answer");
        return nullptr;
    }
    return c;
}

// "MOVED 42 b:7001" loses its first 6 characters, the space is then found at 2, and the result is
// slot 42 at "b:7001" with ask false. A slot that is not a number, or is not below
// redis_slot_count, gives nothing.
std::optional<Redirection> redirection_of(std::string_view error) {
    Redirection r;
    if (error.starts_with("MOVED ")) {
        error.remove_prefix(6);
    } else if (error.starts_with("ASK ")) {
        error.remove_prefix(4);
        r.ask = true;
    } else {
        return std::nullopt;
    }
    const std::size_t space = error.find(' ');
    if (space == std::string_view::npos || !parse_uint(error.substr(0, space), r.slot) || r.slot >= redis_slot_count) {
        return std::nullopt;
    }
    auto server = parse_redis_address(error.substr(space + 1));
    if (!server.ok()) return std::nullopt;
    r.server = std::move(server.value());
    return r;
}

}  // namespace redis_link

using namespace redis_link;

redisContext* CellBridge::Masters::connection(const RedisAddress& server) {
    Conn& conn = conns[server];
    if (conn.c) return conn.c.get();
    if (Clock::now() < conn.retry_at) return nullptr;
    std::string why;
    conn.c = connect_to(server, bridge.login_, why);
    if (conn.c) return conn.c.get();
    lost(server, why);
    return nullptr;
}

void CellBridge::Masters::lost(const RedisAddress& server, const std::string& why) {
    link.failed(server, why);
    Conn& conn = conns[server];
    // This frees the context, so callers take its error text beforehand and must not use their
    // pointer afterwards.
    conn.c.reset();
    conn.retry_at = Clock::now() + retry_after;
    if (bridge.cluster_) bridge.map_stale_ = true;
}

void CellBridge::Masters::keep_only(const SlotMap& map) {
    const auto& shards = map.shards();
    for (auto it = conns.begin(); it != conns.end();) {
        if (std::find(shards.begin(), shards.end(), it->first) != shards.end()) {
            ++it;
            continue;
        }
        // forget() comes before erase(), which destroys the key it is given.
        link.forget(it->first);
        it = conns.erase(it);
    }
}

std::optional<Redirection> CellBridge::Masters::redirected(const redisReply* r) {
    const auto to = redirection_of(text_of(r));
    if (to && !to->ask) bridge.moved(to->slot, to->server);
    // Any other error marks a cluster's map stale, while on a single server this sets the flag to
    // false. moved() raises the flag itself, and an ASK leaves it alone.
    if (!to) bridge.map_stale_ = bridge.cluster_;
    return to;
}

}  // namespace corvane::relay
