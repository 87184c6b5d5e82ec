#include "cell_bridge.h"

#include <hiredis/hiredis.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "base/thread_name.h"
#include "cluster_keys.h"
#include "core_helpers.h"

namespace corvane::relay {

namespace {

using Clock = std::chrono::steady_clock;
constexpr timeval connect_timeout{2, 0};
constexpr timeval reply_timeout{2, 0};  // a Redis that stops answering is left and connected again
constexpr auto retry_after = std::chrono::seconds(1);               // a lost connection is made again
constexpr auto refresh_every = std::chrono::milliseconds(500);      // the slot map is learned at most this often
constexpr auto resubscribe_after = std::chrono::milliseconds(500);  // a refused subscription is tried again
constexpr std::size_t max_node_message = 256;                       // bytes of a message on a node's channel

struct ContextFree {
    void operator()(redisContext* c) const { redisFree(c); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;
struct ReplyFree {
    void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// Why a connection failed, from its own error text.
std::string error_of(const redisContext* c) {
    return c != nullptr && c->errstr[0] != '\0' ? std::string(c->errstr) : std::string("connection lost");
}

std::string_view text_of(const redisReply* r) { return {r->str, r->len}; }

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
void append(redisContext* c, std::initializer_list<std::string_view> args) { append_words(c, args); }

// An answer as run()'s callers take it.
RedisValue value_of(const redisReply* r) {
    RedisValue v;
    switch (r->type) {
    case REDIS_REPLY_STATUS: v.kind = RedisValue::Kind::status; v.text = text_of(r); break;
    case REDIS_REPLY_ERROR: v.kind = RedisValue::Kind::failed; v.text = printable_text(text_of(r)); break;
    case REDIS_REPLY_INTEGER: v.kind = RedisValue::Kind::integer; v.integer = r->integer; break;
    case REDIS_REPLY_STRING: v.kind = RedisValue::Kind::text; v.text = text_of(r); break;
    case REDIS_REPLY_NIL: v.kind = RedisValue::Kind::nil; break;
    case REDIS_REPLY_ARRAY:
        v.kind = RedisValue::Kind::list;
        for (std::size_t i = 0; i < r->elements; ++i) {
            const redisReply* e = r->element[i];
            v.list.push_back(e->type == REDIS_REPLY_STRING ? std::optional<std::string>(text_of(e)) : std::nullopt);
        }
        break;
    default: v.text = "unexpected answer"; break;
    }
    return v;
}

// As many answers as the commands, each failed for `why`.
std::vector<RedisValue> all_failed(std::size_t commands, const std::string& why) {
    std::vector<RedisValue> out(commands);
    for (RedisValue& v : out) v.text = why;
    return out;
}

// One command and its reply; null when the connection failed.
Reply command(redisContext* c, std::initializer_list<std::string_view> args) {
    append(c, args);
    void* reply = nullptr;
    if (redisGetReply(c, &reply) != REDIS_OK) return nullptr;
    return Reply(static_cast<redisReply*>(reply));
}

// A connection, logged in where a password is set; or null with the reason in `why`, which never
// holds the password.
Context connect_to(const RedisAddress& server, const RedisLogin& login, std::string& why) {
    Context c(redisConnectWithTimeout(server.host.c_str(), server.port, connect_timeout));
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

// What CLUSTER SLOTS told: the masters of the slots, or one server that holds them all.
struct SlotAnswer {
    SlotMap map;
    bool cluster = false;
};

// Asks the server which master holds each slot; nothing, with the reason in `why`, when it
// cannot say (a connection lost, a cluster that holds no slots yet).
std::optional<SlotAnswer> ask_slot_map(redisContext* c, const RedisAddress& asked, std::string& why) {
    const Reply r = command(c, {"CLUSTER", "SLOTS"});
    if (!r) {
        why = error_of(c);
        return std::nullopt;
    }
    if (r->type == REDIS_REPLY_ERROR) {
        if (text_of(r.get()).find("cluster support disabled") != std::string_view::npos) {
            return SlotAnswer{SlotMap::single(asked), false};
        }
        why = printable_text(text_of(r.get()));
        return std::nullopt;
    }
    if (r->type != REDIS_REPLY_ARRAY) {
        why = "unexpected answer to CLUSTER SLOTS";
        return std::nullopt;
    }
    // [first slot, last slot, [host, port, id, ...], replicas...] for each range.
    SlotAnswer a{{}, true};
    for (std::size_t i = 0; i < r->elements; ++i) {
        const redisReply* e = r->element[i];
        if (e->type != REDIS_REPLY_ARRAY || e->elements < 3) continue;
        const redisReply* first = e->element[0];
        const redisReply* last = e->element[1];
        const redisReply* master = e->element[2];
        if (first->type != REDIS_REPLY_INTEGER || last->type != REDIS_REPLY_INTEGER || first->integer < 0 ||
            last->integer >= redis_slot_count || master->type != REDIS_REPLY_ARRAY || master->elements < 2 ||
            master->element[0]->type != REDIS_REPLY_STRING || master->element[1]->type != REDIS_REPLY_INTEGER ||
            master->element[1]->integer <= 0 || master->element[1]->integer > 65535) {
            continue;
        }
        RedisAddress shard{std::string(text_of(master->element[0])), static_cast<std::uint16_t>(master->element[1]->integer)};
        if (shard.host == "?") continue;            // an endpoint the cluster does not know
        if (shard.host.empty()) shard.host = asked.host;  // the server asked
        a.map.assign(static_cast<std::uint16_t>(first->integer), static_cast<std::uint16_t>(last->integer), shard);
    }
    if (a.map.empty()) {
        why = "the cluster holds no slots";
        return std::nullopt;
    }
    return a;
}

// "MOVED <slot> <host>:<port>" or "ASK <slot> <host>:<port>": where a key's slot is served.
struct Redirection {
    std::uint16_t slot = 0;
    RedisAddress server;
    bool ask = false;  // for the next command only, preceded by ASKING
};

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

std::string addresses_text(const std::vector<RedisAddress>& all) {
    std::string out;
    for (const RedisAddress& a : all) out += (out.empty() ? "" : ", ") + a.text();
    return out;
}

}  // namespace

Result<std::unique_ptr<CellBridge>> CellBridge::start(const std::string& redis, const RedisLogin& login,
                                                     std::uint64_t node, std::size_t max_packet, Handlers handlers) {
    auto seeds = parse_redis_addresses(redis);
    if (!seeds.ok()) return seeds.failure();
    std::string why;
    for (const RedisAddress& seed : *seeds) {
        Context probe = connect_to(seed, login, why);
        if (!probe) continue;
        const Reply pong = command(probe.get(), {"PING"});
        if (!pong || pong->type != REDIS_REPLY_STATUS) {
            why = "does not answer";
            continue;
        }
        auto answer = ask_slot_map(probe.get(), seed, why);
        if (!answer) continue;
        return std::unique_ptr<CellBridge>(new CellBridge(std::move(seeds.value()), login, answer->cluster,
                                                          std::move(answer->map), node, max_packet,
                                                          std::move(handlers)));
    }
    return fail("cannot reach Redis at " + redis + ": " + why);
}

CellBridge::CellBridge(std::vector<RedisAddress> seeds, RedisLogin login, bool cluster, SlotMap map,
                       std::uint64_t node, std::size_t max_packet, Handlers handlers)
    : seeds_(std::move(seeds)),
      login_(std::move(login)),
      cluster_(cluster),
      node_(node),
      own_channel_(node_channel(node)),
      max_packet_(max_packet),
      on_packet_(std::move(handlers.on_packet)),
      on_message_(std::move(handlers.on_message)),
      on_log_(std::move(handlers.on_log)),
      map_(std::make_shared<const SlotMap>(std::move(map))) {
    wanted_.insert(own_channel_);
    if (cluster_) on_log_("redis: cluster of " + std::to_string(map_->shards().size()) + " masters (" +
                          addresses_text(map_->shards()) + ")");
    publisher_ = std::thread([this] { publish_loop(); });
    listener_ = std::thread([this] { listen_loop(); });
    keyer_ = std::thread([this] { keys_loop(); });
}

CellBridge::~CellBridge() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    jobs_wake_.notify_all();
    publisher_.join();
    listener_.join();
    keyer_.join();
}


void CellBridge::Link::connected(const RedisAddress& server) {
    if (const auto it = down_.find(server); it != down_.end()) {
        const auto down_s = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - it->second).count();
        down_.erase(it);
        ++bridge_.reconnects_;
        bridge_.on_log_(std::string("redis: ") + what_ + " connection to " + server.text() + " open again after " +
                        std::to_string(down_s) + " s");
    } else if (seen_.insert(server).second) {
        bridge_.on_log_(std::string("redis: ") + what_ + " connection to " + server.text() + " open");
    }
    up_ = down_.empty();
}

void CellBridge::Link::failed(const RedisAddress& server, const std::string& why) {
    up_ = false;
    if (!down_.emplace(server, Clock::now()).second) return;
    bridge_.on_log_(std::string("redis: ") + what_ + " connection to " + server.text() + " lost: " + why +
                    " - trying again every second; " + meanwhile_);
}

void CellBridge::Link::forget(const RedisAddress& server) {
    down_.erase(server);
    seen_.erase(server);
    if (!down_.empty()) return;
    // Up again once the next connection is made (a listening one is made at once).
    up_ = true;
}

RedisStats CellBridge::stats() const {
    RedisStats s;
    s.publish_up = publishing_.up();
    s.listen_up = listening_.up();
    s.keys_up = keying_.up();
    s.reconnects = reconnects_;
    s.published = published_;
    s.received = received_;
    s.dropped = dropped_;
    s.publish_lag_s = static_cast<double>(lag_us_.load()) / 1e6;
    s.queued = queued_;
    s.channels = channels_;
    return s;
}

void CellBridge::publish(const std::string& channel, std::span<const std::uint8_t> packet) {
    Message m{channel, std::vector<std::uint8_t>(8 + packet.size()), Clock::now()};
    for (int i = 0; i < 8; ++i) m.payload[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(node_ >> (8 * i));
    std::memcpy(m.payload.data() + 8, packet.data(), packet.size());
    {
        const std::lock_guard lock(mutex_);
        if (!has_room(queue_.size(), queued_bytes_, m.payload.size())) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        queued_bytes_ += m.payload.size();
        queue_.push_back(std::move(m));
        queued_.store(queue_.size(), std::memory_order_relaxed);
    }
    wake_.notify_one();
}

void CellBridge::listen(std::set<std::string> channels) {
    channels.insert(own_channel_);
    const std::lock_guard lock(mutex_);
    if (channels == wanted_) return;
    wanted_ = std::move(channels);
    ++wanted_version_;
}

void CellBridge::run(const std::string& key, std::vector<RedisCommand> commands, OnAnswers done) {
    {
        const std::lock_guard lock(mutex_);
        if (jobs_.size() < max_jobs) {
            jobs_.push_back({key, std::move(commands), std::move(done)});
            jobs_wake_.notify_one();
            return;
        }
    }
    if (!done) return;
    auto failed = all_failed(commands.size(), "too many Redis commands waiting");
    done(failed);
}

bool CellBridge::pause(double seconds) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopping_; });
}

std::shared_ptr<const SlotMap> CellBridge::slot_map() const {
    const std::lock_guard lock(map_mutex_);
    return map_;
}

void CellBridge::moved(std::uint16_t slot, const RedisAddress& server) {
    {
        const std::lock_guard lock(map_mutex_);
        auto patched = std::make_shared<SlotMap>(*map_);
        patched->assign(slot, slot, server);
        map_ = std::move(patched);
    }
    map_stale_ = true;
}

void CellBridge::refresh_map() {
    if (!cluster_) {
        map_stale_ = false;
        return;
    }
    const std::unique_lock busy(refresh_mutex_, std::try_to_lock);
    if (!busy.owns_lock() || Clock::now() - refreshed_ < refresh_every) return;
    refreshed_ = Clock::now();
    std::vector<RedisAddress> ask = slot_map()->shards();
    for (const RedisAddress& seed : seeds_) {
        if (std::find(ask.begin(), ask.end(), seed) == ask.end()) ask.push_back(seed);
    }
    for (const RedisAddress& server : ask) {
        std::string why;
        const Context c = connect_to(server, login_, why);
        if (!c) continue;
        auto answer = ask_slot_map(c.get(), server, why);
        if (!answer || !answer->cluster) continue;
        map_stale_ = false;
        bool changed = false;
        {
            const std::lock_guard lock(map_mutex_);
            if (*map_ != answer->map) {
                map_ = std::make_shared<const SlotMap>(std::move(answer->map));
                changed = true;
            }
        }
        if (changed) on_log_("redis: cluster masters now " + addresses_text(slot_map()->shards()));
        return;
    }
}

// A thread's connections, one to each master it needs: made when first needed, and again a
// second after one is lost, which also has the slot map learned again.
struct CellBridge::Masters {
    Masters(CellBridge& b, Link& l) : bridge(b), link(l) {}

    struct Conn {
        Context c;
        Clock::time_point retry_at{};  // while down: when to connect again
    };

    CellBridge& bridge;
    Link& link;
    std::map<RedisAddress, Conn> conns;

    // The connection to the server, made if need be; null while it is down.
    redisContext* connection(const RedisAddress& server) {
        Conn& conn = conns[server];
        if (conn.c) return conn.c.get();
        if (Clock::now() < conn.retry_at) return nullptr;
        std::string why;
        conn.c = connect_to(server, bridge.login_, why);
        if (conn.c) return conn.c.get();
        lost(server, why);
        return nullptr;
    }

    void lost(const RedisAddress& server, const std::string& why) {
        link.failed(server, why);
        Conn& conn = conns[server];
        conn.c.reset();
        conn.retry_at = Clock::now() + retry_after;
        if (bridge.cluster_) bridge.map_stale_ = true;
    }

    // Masters that left the map are no longer needed.
    void keep_only(const SlotMap& map) {
        const auto& shards = map.shards();
        for (auto it = conns.begin(); it != conns.end();) {
            if (std::find(shards.begin(), shards.end(), it->first) != shards.end()) {
                ++it;
                continue;
            }
            link.forget(it->first);
            it = conns.erase(it);
        }
    }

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
    std::optional<Redirection> redirected(const redisReply* r) {
        const auto to = redirection_of(text_of(r));
        if (to && !to->ask) bridge.moved(to->slot, to->server);
        if (!to) bridge.map_stale_ = bridge.cluster_;
        return to;
    }
};

// The publishing thread's part: each batch goes out in one round trip to each master that holds
// some of its channels.
struct CellBridge::Publisher : Masters {
    explicit Publisher(CellBridge& b) : Masters(b, b.publishing_) {}

    // A message to send again where a redirection said.
    struct Resend {
        std::size_t message;  // index in the batch
        Redirection to;
    };

    void run() {
        std::vector<Message> batch;
        for (bool last = false;;) {
            {
                std::unique_lock lock(bridge.mutex_);
                bridge.wake_.wait(lock, [this] { return bridge.stopping_ || !bridge.queue_.empty(); });
                // What was queued before the stop still goes out: a stopping node's Byes.
                if (bridge.queue_.empty()) return;
                last = bridge.stopping_;
                batch.swap(bridge.queue_);
                bridge.queued_bytes_ = 0;
                bridge.queued_.store(0, std::memory_order_relaxed);
            }
            send_batch(batch);
            bridge.lag_us_ =
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - batch.front().queued).count();
            batch.clear();
            if (last) return;
        }
    }

    void send_batch(const std::vector<Message>& batch) {
        if (bridge.map_stale_) bridge.refresh_map();
        const auto map = bridge.slot_map();
        std::vector<std::size_t> orphans;
        const auto by_shard = by_master(*map, batch, [](const Message& m) -> const std::string& { return m.channel; }, orphans);
        bridge.dropped_ += orphans.size();
        std::vector<Resend> resends;
        for (const auto& [shard, which] : by_shard) send(shard, batch, which, false, &resends);
        // Each message follows one redirection at most.
        for (const Resend& r : resends) send(r.to.server, batch, {r.message}, r.to.ask, nullptr);
        keep_only(*map);
    }

    // Publishes batch[which] on the server in one round trip (after ASKING each when `asking`);
    // redirections go to `resends`, or are dropped when it is null.
    void send(const RedisAddress& server, const std::vector<Message>& batch, const std::vector<std::size_t>& which,
              bool asking, std::vector<Resend>* resends) {
        redisContext* c = connection(server);
        if (c == nullptr) {
            bridge.dropped_ += which.size();
            return;
        }
        for (const std::size_t i : which) {
            const Message& m = batch[i];
            if (asking) append(c, {"ASKING"});
            append(c, {"SPUBLISH", m.channel,
                       std::string_view(reinterpret_cast<const char*>(m.payload.data()), m.payload.size())});
        }
        const std::size_t replies = which.size() * (asking ? 2 : 1);
        std::size_t answered = 0;  // messages whose SPUBLISH was answered
        for (std::size_t n = 0; n < replies; ++n) {
            void* raw = nullptr;
            if (redisGetReply(c, &raw) != REDIS_OK) {
                lost(server, error_of(c));
                bridge.dropped_ += which.size() - answered;
                return;
            }
            const Reply r(static_cast<redisReply*>(raw));
            if (asking && n % 2 == 0) continue;  // ASKING's own answer
            const std::size_t message = which[answered++];
            if (r->type != REDIS_REPLY_ERROR) {
                ++bridge.published_;
                continue;
            }
            const auto to = redirected(r.get());
            if (to && resends != nullptr) {
                resends->push_back({message, *to});
            } else {
                ++bridge.dropped_;
            }
        }
        link.connected(server);
    }
};

void CellBridge::publish_loop() {
    set_thread_name("relay-redis-out");
    Publisher(*this).run();
}

// The key thread's part: the jobs queued meanwhile go out in one round trip to each master that
// holds their keys; a job redirected is sent once more where it was told.
struct CellBridge::Keys : Masters {
    explicit Keys(CellBridge& b) : Masters(b, b.keying_) {}

    struct Resend {
        std::size_t job;  // index in the turn's jobs
        Redirection to;
    };

    void run() {
        std::vector<Job> jobs;
        std::vector<std::vector<RedisValue>> answers;
        for (bool last = false;;) {
            {
                std::unique_lock lock(bridge.mutex_);
                bridge.jobs_wake_.wait(lock, [this] { return bridge.stopping_ || !bridge.jobs_.empty(); });
                // What was queued before the stop still goes out: a stopping node's map entry
                // is taken away. What that turn's answers queue is dropped.
                if (bridge.jobs_.empty()) return;
                last = bridge.stopping_;
                jobs.swap(bridge.jobs_);
            }
            if (bridge.map_stale_) bridge.refresh_map();
            const auto map = bridge.slot_map();
            answers.assign(jobs.size(), {});
            std::vector<std::size_t> orphans;
            const auto by_shard = by_master(*map, jobs, [](const Job& j) -> const std::string& { return j.key; }, orphans);
            for (const std::size_t i : orphans) answers[i] = all_failed(jobs[i].commands.size(), "no master holds the slot");
            std::vector<Resend> resends;
            for (const auto& [shard, which] : by_shard) send(shard, jobs, which, false, answers, &resends);
            for (const Resend& r : resends) send(r.to.server, jobs, {r.job}, r.to.ask, answers, nullptr);
            keep_only(*map);
            for (std::size_t i = 0; i < jobs.size(); ++i) {
                if (jobs[i].done) jobs[i].done(answers[i]);
            }
            jobs.clear();
            if (last) return;
        }
    }

    // Sends jobs[which] to the server in one round trip (each command after ASKING when
    // `asking`), their answers to `answers`; a job redirected goes to `resends` when it is given.
    void send(const RedisAddress& server, const std::vector<Job>& jobs, const std::vector<std::size_t>& which, bool asking,
              std::vector<std::vector<RedisValue>>& answers, std::vector<Resend>* resends) {
        redisContext* c = connection(server);
        if (c == nullptr) {
            for (const std::size_t i : which) answers[i] = all_failed(jobs[i].commands.size(), "Redis at " + server.text() + " is away");
            return;
        }
        for (const std::size_t i : which) {
            for (const RedisCommand& command : jobs[i].commands) {
                if (asking) append(c, {"ASKING"});
                append_words(c, command);
            }
        }
        for (std::size_t k = 0; k < which.size(); ++k) {
            const Job& job = jobs[which[k]];
            std::vector<RedisValue> got;
            std::optional<Redirection> to;
            for (std::size_t n = 0; n < job.commands.size() * (asking ? 2 : 1); ++n) {
                void* raw = nullptr;
                if (redisGetReply(c, &raw) != REDIS_OK) {
                    const std::string why = error_of(c);
                    lost(server, why);
                    for (std::size_t rest = k; rest < which.size(); ++rest) {
                        answers[which[rest]] = all_failed(jobs[which[rest]].commands.size(), why);
                    }
                    return;
                }
                const Reply r(static_cast<redisReply*>(raw));
                if (asking && n % 2 == 0) continue;  // ASKING's own answer
                if (r->type == REDIS_REPLY_ERROR) {
                    if (auto redirection = redirected(r.get())) to = redirection;
                }
                got.push_back(value_of(r.get()));
            }
            if (to && resends != nullptr) {
                resends->push_back({which[k], *to});
            } else {
                answers[which[k]] = std::move(got);
            }
        }
        link.connected(server);
    }
};

void CellBridge::keys_loop() {
    set_thread_name("relay-redis-key");
    Keys(*this).run();
}

// The listening thread's part: one connection to each master that holds channels we want,
// subscribed to those channels; all of them read as they come, a tenth of a second at most apart
// from a change of what we want.
struct CellBridge::Listener {
    explicit Listener(CellBridge& b) : bridge(b) {}

    struct Conn {
        Context c;
        std::set<std::string> subscribed;     // asked for, not refused
        Clock::time_point retry_at{};         // while down: when to connect again
        Clock::time_point resubscribe_at{};   // after a refusal: when to ask again
    };

    CellBridge& bridge;
    std::map<RedisAddress, Conn> conns;
    std::set<std::string> wanted;
    std::uint64_t applied = 0;  // the version of wanted_ that `wanted` follows

    void run() {
        for (;;) {
            {
                const std::lock_guard lock(bridge.mutex_);
                if (bridge.stopping_) return;
                if (bridge.wanted_version_ != applied) wanted = bridge.wanted_;
                applied = bridge.wanted_version_;
            }
            if (bridge.map_stale_) bridge.refresh_map();
            subscribe(*bridge.slot_map());
            if (!read()) return;
        }
    }

    // Brings each master's subscriptions to what we want of it.
    void subscribe(const SlotMap& map) {
        std::map<RedisAddress, std::set<std::string>> want;
        for (const std::string& channel : wanted) {
            if (const RedisAddress* shard = map.shard_of_key(channel)) {
                want[*shard].insert(channel);
            } else {
                bridge.map_stale_ = true;
            }
        }
        // With nothing to listen to, one connection still tells whether Redis is there.
        if (want.empty() && !map.empty()) want[map.shards().front()];
        for (auto it = conns.begin(); it != conns.end();) {
            if (want.contains(it->first)) {
                ++it;
                continue;
            }
            bridge.listening_.forget(it->first);
            it = conns.erase(it);
        }
        const auto now = Clock::now();
        for (auto& [shard, channels] : want) {
            Conn& conn = conns[shard];
            if (!conn.c) {
                if (now < conn.retry_at) continue;
                std::string why;
                conn.c = connect_to(shard, bridge.login_, why);
                if (!conn.c) {
                    lost(shard, conn, why);
                    continue;
                }
                bridge.listening_.connected(shard);
                conn.subscribed.clear();  // a new connection listens to nothing yet
            }
            if (now < conn.resubscribe_at || channels == conn.subscribed) continue;
            // One channel a command: in a cluster, one command's channels must share a slot.
            for (const std::string& ch : channels) {
                if (!conn.subscribed.contains(ch)) append(conn.c.get(), {"SSUBSCRIBE", ch});
            }
            for (const std::string& ch : conn.subscribed) {
                if (!channels.contains(ch)) append(conn.c.get(), {"SUNSUBSCRIBE", ch});
            }
            conn.subscribed = std::move(channels);
        }
        std::size_t listened = 0;
        for (const auto& [shard, conn] : conns) listened += conn.subscribed.size();
        bridge.channels_ = listened;
    }

    void lost(const RedisAddress& shard, Conn& conn, const std::string& why) {
        bridge.listening_.failed(shard, why);
        conn.c.reset();
        conn.subscribed.clear();
        conn.retry_at = Clock::now() + retry_after;
        if (bridge.cluster_) bridge.map_stale_ = true;
    }

    // Sends what is queued and takes what comes in, waiting a tenth of a second at most; false
    // once stopping.
    bool read() {
        std::vector<pollfd> polled;
        std::vector<std::pair<const RedisAddress*, Conn*>> of;
        for (auto& [shard, conn] : conns) {
            if (!conn.c) continue;
            int done = 0;
            bool ok = true;
            while (ok && !done) ok = redisBufferWrite(conn.c.get(), &done) == REDIS_OK;
            if (!ok) {
                lost(shard, conn, error_of(conn.c.get()));
                continue;
            }
            polled.push_back({conn.c->fd, POLLIN, 0});
            of.emplace_back(&shard, &conn);
        }
        if (polled.empty()) return bridge.pause(0.1);
        if (::poll(polled.data(), polled.size(), 100) <= 0) return true;
        for (std::size_t i = 0; i < polled.size(); ++i) {
            if (polled[i].revents == 0) continue;
            auto& [shard, conn] = of[i];
            if (redisBufferRead(conn->c.get()) != REDIS_OK) {
                lost(*shard, *conn, error_of(conn->c.get()));
                continue;
            }
            void* raw = nullptr;
            while (redisGetReplyFromReader(conn->c.get(), &raw) == REDIS_OK && raw != nullptr) {
                const Reply r(static_cast<redisReply*>(raw));
                raw = nullptr;
                answer(*conn, r.get());
            }
        }
        return true;
    }

    // One reply on a listening connection.
    void answer(Conn& conn, const redisReply* r) {
        if (r->type == REDIS_REPLY_ERROR) {
            // A subscription refused: a slot that moved, or a cluster that is down for now.
            if (const auto to = redirection_of(text_of(r))) {
                std::erase_if(conn.subscribed, [&](const std::string& ch) { return redis_key_slot(ch) == to->slot; });
                if (!to->ask) bridge.moved(to->slot, to->server);
                bridge.map_stale_ = true;
            } else {
                conn.subscribed.clear();
                conn.resubscribe_at = Clock::now() + resubscribe_after;
                bridge.map_stale_ = bridge.cluster_;
            }
            return;
        }
        // ["sunsubscribe", channel, count] that we did not ask for: the channel's slot left this
        // master; it is asked again where the map says.
        if (r->type == REDIS_REPLY_ARRAY && r->elements == 3 && r->element[0]->type == REDIS_REPLY_STRING &&
            text_of(r->element[0]) == "sunsubscribe" && r->element[1]->type == REDIS_REPLY_STRING) {
            if (conn.subscribed.erase(std::string(text_of(r->element[1]))) != 0) bridge.map_stale_ = bridge.cluster_;
            return;
        }
        bridge.take(r);
    }
};

void CellBridge::listen_loop() {
    set_thread_name("relay-redis-in");
    Listener(*this).run();
}

void CellBridge::take(const redisReply* r) {
    // ["smessage", channel, node id and packet]; confirmations of (un)subscribing are skipped.
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 3) return;
    const redisReply* kind = r->element[0];
    const redisReply* channel = r->element[1];
    const redisReply* payload = r->element[2];
    if (kind->type != REDIS_REPLY_STRING || std::string_view(kind->str, kind->len) != "smessage") return;
    if (channel->type == REDIS_REPLY_STRING && text_of(channel) == own_channel_) {
        if (payload->type == REDIS_REPLY_STRING && payload->len <= max_node_message) on_message_(text_of(payload));
        return;
    }
    if (payload->type != REDIS_REPLY_STRING || payload->len <= 8 || payload->len > 8 + max_packet_) return;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload->str);
    std::uint64_t node = 0;
    for (int i = 0; i < 8; ++i) node |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    if (node == node_) return;
    received_.fetch_add(1, std::memory_order_relaxed);
    on_packet_(node, {bytes + 8, payload->len - 8});
}

}  // namespace corvane::relay
