#pragma once

// What the bridge's own files share (cell_bridge*.cpp): hiredis contexts and replies that free
// themselves, connecting and logging in, commands queued for one round trip, redirections, what
// CLUSTER SLOTS tells, and a thread's connections to the masters.

#include <hiredis/hiredis.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/cell_bridge.h"
#include "cluster/redis_address.h"
#include "cluster/slot_map.h"

namespace corvane::relay::redis_link {

constexpr auto retry_after = std::chrono::seconds(1);  // a lost connection is made again

struct ContextFree {
    void operator()(redisContext* c) const { redisFree(c); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;
struct ReplyFree {
    void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// Why a connection failed, from its own error text.
std::string error_of(const redisContext* c);

inline std::string_view text_of(const redisReply* r) { return {r->str, r->len}; }

// Appends one command; `args` are its words, binary-safe.
template <class Words>
void append_words(redisContext* c, const Words& args) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const auto& a : args) {
        argv.push_back(a.data());
        lengths.push_back(a.size());
    }
    redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lengths.data());
}
void append(redisContext* c, std::initializer_list<std::string_view> args);

// One command and its reply; null when the connection failed.
Reply command(redisContext* c, std::initializer_list<std::string_view> args);

// A connection, logged in where a password is set; or null with the reason in `why`, which never
// holds the password.
Context connect_to(const RedisAddress& server, const RedisLogin& login, std::string& why);

// "MOVED <slot> <host>:<port>" or "ASK <slot> <host>:<port>": where a key's slot is served.
struct Redirection {
    std::uint16_t slot = 0;
    RedisAddress server;
    bool ask = false;  // for the next command only, preceded by ASKING
};
std::optional<Redirection> redirection_of(std::string_view error);

// What CLUSTER SLOTS told: the masters of the slots, or one server that holds them all.
struct SlotAnswer {
    SlotMap map;
    bool cluster = false;
};

// Asks the server which master holds each slot; nothing, with the reason in `why`, when it
// cannot say (a connection lost, a cluster that holds no slots yet). In cell_bridge_slot_map.cpp,
// as is addresses_text().
std::optional<SlotAnswer> ask_slot_map(redisContext* c, const RedisAddress& asked, std::string& why);

// "HOST:PORT, HOST:PORT" for the log.
std::string addresses_text(const std::vector<RedisAddress>& all);

}  // namespace corvane::relay::redis_link

namespace corvane::relay {

// A thread's connections, one to each master it needs: made when first needed, and again a
// second after one is lost, which also has the slot map learned again.
struct CellBridge::Masters {
    Masters(CellBridge& b, Link& l) : bridge(b), link(l) {}

    struct Conn {
        redis_link::Context c;
        Clock::time_point retry_at{};  // while down: when to connect again
    };

    CellBridge& bridge;
    Link& link;
    std::map<RedisAddress, Conn> conns;

    // The connection to the server, made if need be; null while it is down.
    redisContext* connection(const RedisAddress& server);
    void lost(const RedisAddress& server, const std::string& why);
    // Masters that left the map are no longer needed.
    void keep_only(const SlotMap& map);

    // Groups items by the master of their key's slot; those whose slot has no master (a cluster
    // failing over) go to `orphans`, and have the map learned again.
    template <class Items, class KeyOf>
    std::map<RedisAddress, std::vector<std::size_t>> by_master(const SlotMap& map, const Items& items, KeyOf key_of,
                                                                std::vector<std::size_t>& orphans) {
        std::map<RedisAddress, std::vector<std::size_t>> out;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (const RedisAddress* shard = map.shard_of_key(key_of(items[i]))) {
                out[*shard].push_back(i);
            } else {
                orphans.push_back(i);
                bridge.map_stale_ = true;
            }
        }
        return out;
    }

    // Takes note of an error answer: a MOVED redirection patches the map; errors other than
    // redirections (CLUSTERDOWN, TRYAGAIN and the like) have the map learned again.
    std::optional<redis_link::Redirection> redirected(const redisReply* r);
};

}  // namespace corvane::relay
