#include "cell_bridge.h"

#include <hiredis/hiredis.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include "base/thread_name.h"
#include "core_helpers.h"

namespace corvane::relay {

namespace {

constexpr timeval connect_timeout{2, 0};
constexpr timeval reply_timeout{2, 0};  // a Redis that stops answering is left and connected again

struct ContextFree {
    void operator()(redisContext* c) const { redisFree(c); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;

// A connection, or null with the reason in `why`.
Context connect_to(const std::string& host, int port, std::string& why) {
    Context c(redisConnectWithTimeout(host.c_str(), port, connect_timeout));
    if (!c) {
        why = "out of memory";
        return nullptr;
    }
    if (c->err != 0 || redisSetTimeout(c.get(), reply_timeout) != REDIS_OK) {
        why = c->errstr[0] != '\0' ? c->errstr : "cannot connect";
        return nullptr;
    }
    return c;
}

// Why a connection failed, from its own error text.
std::string error_of(const redisContext* c) {
    return c != nullptr && c->errstr[0] != '\0' ? std::string(c->errstr) : std::string("connection lost");
}

void free_reply(void* reply) {
    if (reply != nullptr) freeReplyObject(reply);
}

// Appends one command; `args` are its words, binary-safe.
void append(redisContext* c, std::initializer_list<std::span<const char>> args) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const auto& a : args) {
        argv.push_back(a.data());
        lengths.push_back(a.size());
    }
    redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lengths.data());
}

std::span<const char> word(const std::string& s) { return {s.data(), s.size()}; }

}  // namespace

Result<std::unique_ptr<CellBridge>> CellBridge::start(const std::string& redis, std::uint64_t node,
                                                     std::size_t max_packet, OnPacket on_packet, OnLog on_log) {
    const std::size_t colon = redis.rfind(':');
    std::uint16_t port = 0;
    if (colon == std::string::npos || colon == 0 || !parse_uint(std::string_view(redis).substr(colon + 1), port) || port == 0) {
        return fail("--redis needs HOST:PORT");
    }
    const std::string host = redis.substr(0, colon);
    {
        std::string why;
        Context probe = connect_to(host, port, why);
        if (!probe) return fail("cannot reach Redis at " + redis + ": " + why);
        auto* pong = static_cast<redisReply*>(redisCommand(probe.get(), "PING"));
        const bool answered = pong != nullptr && pong->type == REDIS_REPLY_STATUS;
        free_reply(pong);
        if (!answered) return fail("Redis at " + redis + " does not answer");
    }
    return std::unique_ptr<CellBridge>(
        new CellBridge(host, port, node, max_packet, std::move(on_packet), std::move(on_log)));
}

CellBridge::CellBridge(std::string host, int port, std::uint64_t node, std::size_t max_packet, OnPacket on_packet,
                       OnLog on_log)
    : host_(std::move(host)),
      port_(port),
      node_(node),
      max_packet_(max_packet),
      on_packet_(std::move(on_packet)),
      on_log_(std::move(on_log)) {
    publisher_ = std::thread([this] { publish_loop(); });
    listener_ = std::thread([this] { listen_loop(); });
}

CellBridge::~CellBridge() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    publisher_.join();
    listener_.join();
}

void CellBridge::Link::connected() {
    if (up_.exchange(true)) return;
    if (down_since_ == Clock::time_point{}) {
        bridge_.on_log_(std::string("redis: ") + what_ + " connection to " + bridge_.address() + " open");
        return;
    }
    const auto down_s = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - down_since_).count();
    ++bridge_.reconnects_;
    bridge_.on_log_(std::string("redis: ") + what_ + " connection to " + bridge_.address() + " open again after " +
                    std::to_string(down_s) + " s");
}

void CellBridge::Link::failed(const std::string& why) {
    if (!up_.exchange(false) && down_since_ != Clock::time_point{}) return;
    down_since_ = Clock::now();
    bridge_.on_log_(std::string("redis: ") + what_ + " connection to " + bridge_.address() + " lost: " + why +
                    " - trying again every second; " + meanwhile_);
}

RedisStats CellBridge::stats() const {
    RedisStats s;
    s.publish_up = publishing_.up();
    s.listen_up = listening_.up();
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
    const std::lock_guard lock(mutex_);
    if (channels == wanted_) return;
    wanted_ = std::move(channels);
    ++wanted_version_;
}

bool CellBridge::pause(double seconds) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopping_; });
}

void CellBridge::publish_loop() {
    set_thread_name("relay-redis-out");
    Context c;
    std::vector<Message> batch;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            batch.swap(queue_);
            queued_bytes_ = 0;
            queued_.store(0, std::memory_order_relaxed);
        }
        std::string why;
        if (!c) c = connect_to(host_, port_, why);
        if (!c) {
            publishing_.failed(why);
            dropped_ += batch.size();
            batch.clear();
            if (!pause(1.0)) return;
            continue;
        }
        publishing_.connected();
        // One round trip for the whole batch.
        static const std::string spublish = "SPUBLISH";
        for (const Message& m : batch) {
            append(c.get(), {word(spublish), word(m.channel),
                             {reinterpret_cast<const char*>(m.payload.data()), m.payload.size()}});
        }
        std::size_t confirmed = 0;
        for (; confirmed < batch.size() && c; ++confirmed) {
            void* reply = nullptr;
            if (redisGetReply(c.get(), &reply) != REDIS_OK) {
                publishing_.failed(error_of(c.get()));
                c.reset();
            }
            free_reply(reply);
        }
        published_ += confirmed;
        dropped_ += batch.size() - confirmed;
        lag_us_ = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - batch.front().queued).count();
        batch.clear();
    }
}

void CellBridge::listen_loop() {
    set_thread_name("relay-redis-in");
    static const std::string ssubscribe = "SSUBSCRIBE";
    static const std::string sunsubscribe = "SUNSUBSCRIBE";
    Context c;
    std::set<std::string> subscribed;
    std::uint64_t applied = 0;  // the version of wanted_ that `subscribed` follows
    for (;;) {
        std::optional<std::set<std::string>> wanted;
        {
            const std::lock_guard lock(mutex_);
            if (stopping_) return;
            if (wanted_version_ != applied) wanted = wanted_;
            applied = wanted_version_;
        }
        if (!c) {
            std::string why;
            c = connect_to(host_, port_, why);
            if (!c) {
                listening_.failed(why);
                if (!pause(1.0)) return;
                continue;
            }
            listening_.connected();
            // A new connection listens to nothing yet.
            if (!wanted) wanted = std::move(subscribed);
            subscribed.clear();
        }
        if (wanted) {
            // One channel a command: in a cluster, one command's channels must share a slot.
            for (const std::string& ch : *wanted) {
                if (!subscribed.contains(ch)) append(c.get(), {word(ssubscribe), word(ch)});
            }
            for (const std::string& ch : subscribed) {
                if (!wanted->contains(ch)) append(c.get(), {word(sunsubscribe), word(ch)});
            }
            subscribed = std::move(*wanted);
            channels_ = subscribed.size();
        }
        int done = 0;
        bool ok = true;
        while (ok && !done) ok = redisBufferWrite(c.get(), &done) == REDIS_OK;
        pollfd p{c->fd, POLLIN, 0};
        if (ok && ::poll(&p, 1, 100) > 0) ok = redisBufferRead(c.get()) == REDIS_OK;
        void* reply = nullptr;
        while (ok && redisGetReplyFromReader(c.get(), &reply) == REDIS_OK && reply != nullptr) {
            take(static_cast<const redisReply*>(reply));
            free_reply(reply);
            reply = nullptr;
        }
        if (!ok) {
            listening_.failed(error_of(c.get()));
            c.reset();
            if (!pause(1.0)) return;
        }
    }
}

void CellBridge::take(const redisReply* r) {
    // ["smessage", channel, node id and packet]; confirmations of (un)subscribing are skipped.
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 3) return;
    const redisReply* kind = r->element[0];
    const redisReply* payload = r->element[2];
    if (kind->type != REDIS_REPLY_STRING || std::string_view(kind->str, kind->len) != "smessage") return;
    if (payload->type != REDIS_REPLY_STRING || payload->len <= 8 || payload->len > 8 + max_packet_) return;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload->str);
    std::uint64_t node = 0;
    for (int i = 0; i < 8; ++i) node |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    if (node == node_) return;
    received_.fetch_add(1, std::memory_order_relaxed);
    on_packet_(node, {bytes + 8, payload->len - 8});
}

}  // namespace corvane::relay
